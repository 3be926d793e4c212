#pragma once
// The system's text for an errno value. std::strerror may hand every thread the same
// buffer; command tasks, the supervisor and the reader threads ask at the same time.
#include <string>

namespace quorvel {

// "No such file or directory" for ENOENT; "Unknown error N" for a number without text.
std::string os_error(int err);

}  // namespace quorvel
