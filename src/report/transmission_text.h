#pragma once
// The report's last section, "## Übertragung": when the bridge was connected, how long
// the ingest took the programme, and the interruptions of the application run.
#include <string>

#include "core/interruptions.h"

namespace quorvel {

std::string transmission_section(const TransmissionRecord& record);

}  // namespace quorvel
