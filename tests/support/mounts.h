#pragma once
// Mounts for drills that need a file system to fail as it would on a real machine:
// a tiny tmpfs that fills up, or a folder bound read-only onto itself. Root only;
// `error()` says why a mount could not be made, so the drill can skip clearly.
#include <sys/mount.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/os_error.h"

namespace quorvel::test {

class ScopedMount {
 public:
  // A tmpfs of `size` (e.g. "16k") on `at`.
  static ScopedMount tmpfs(const std::filesystem::path& at, const std::string& size) {
    ScopedMount m(at);
    const std::string options = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) m.fail("tmpfs");
    return m;
  }
  // `at` bound onto itself read-only: what it holds stays visible, nothing can change.
  static ScopedMount read_only(const std::filesystem::path& at) {
    ScopedMount m(at);
    if (::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      m.fail("bind");
    } else if (::mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
      m.fail("remount read-only");
      ::umount2(at.c_str(), MNT_DETACH);
    }
    return m;
  }

  ScopedMount(ScopedMount&& other) noexcept : at_(std::move(other.at_)), error_(std::move(other.error_)) {
    other.at_.clear();
  }
  ScopedMount(const ScopedMount&) = delete;
  ScopedMount& operator=(const ScopedMount&) = delete;
  ScopedMount& operator=(ScopedMount&&) = delete;
  ~ScopedMount() {
    if (!at_.empty() && error_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  explicit ScopedMount(std::filesystem::path at) : at_(std::move(at)) {}
  void fail(const char* what) { error_ = std::string(what) + ": " + os_error(errno); }

  std::filesystem::path at_;
  std::string error_;
};

}  // namespace quorvel::test
