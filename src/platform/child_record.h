#pragma once
// The children the application has started and not yet reaped, kept in a file of its
// configuration directory, so that a launch after a crash or a Force Quit can end what
// the last run left running. macOS has no parent-death signal: there an orphaned ffmpeg
// keeps publishing and an orphaned mediamtx keeps port 1935, and both fight the next
// launch's own. On Linux the children die with the application, and the record finds
// nothing left to end.
//
// Each entry is a process's identity (pid, start time, executable): an entry whose pid
// now belongs to another program, or to nothing, is stale and never signalled.
#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_identity.h"

namespace quorvel {

class ChildRecord {
 public:
  // `file`: where the record lives; nullopt records nothing (no configuration directory).
  explicit ChildRecord(std::optional<std::filesystem::path> file);
  ChildRecord(const ChildRecord&) = delete;
  ChildRecord& operator=(const ChildRecord&) = delete;

  // A child that has just been started (its program already executed). A failure to
  // identify it or to write the file is not an error of the start: nothing to end later.
  void add(pid_t pid);
  // A child that has been reaped.
  void remove(pid_t pid);

  struct Outcome {
    std::vector<ProcessIdentity> ended;  // alive as recorded: sent SIGKILL (its group, if it led one)
    std::vector<ProcessIdentity> stale;  // gone or another program now: dropped untouched
  };
  // At launch, before any child of this run starts: ends every recorded process still
  // running with the same start time and executable, waits (bounded) until they are
  // gone, and empties the record.
  Outcome end_left_over();

  static constexpr const char* kFileName = "children.json";

 private:
  std::vector<ProcessIdentity> load() const;
  void save() const;

  std::optional<std::filesystem::path> file_;
  mutable std::mutex mutex_;
  std::vector<ProcessIdentity> entries_;
};

}  // namespace quorvel
