#pragma once
// A private D-Bus session with its own unlocked gnome-keyring (a real Secret Service),
// isolated from every other test: own bus, own runtime directory, own keyring files.
// The environment of this process points at it while the object lives.
#include <memory>
#include <optional>
#include <string>

#include "json_lines_child.h"
#include "platform/process.h"
#include "test_support.h"

namespace quorvel::test {

class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring();
  const std::string& bus_address() const { return address_; }
  const std::filesystem::path& home() const { return dir_.path(); }

  // Locks the default collection (as after a screen lock or a fresh login).
  void lock_default_collection();

  // Stops the keyring daemon (SIGSTOP) until the returned object is destroyed: calls
  // wait on the bus unanswered, as while the keyring waits on a prompt nobody answers.
  // Afterwards it answers again, the calls that waited included.
  class Freeze {
   public:
    explicit Freeze(int pid);
    ~Freeze();
    Freeze(const Freeze&) = delete;
    Freeze& operator=(const Freeze&) = delete;

   private:
    int pid_;
  };
  Freeze freeze();

 private:
  bool start(int attempt);  // false when the login keyring came up locked
  void stop();
  // Whether the login collection is locked; nullopt while the daemon does not serve it.
  std::optional<bool> login_collection_locked() const;

  TempDir dir_;
  std::optional<Process> bus_;
  std::string address_;
  std::unique_ptr<ScopedEnv> env_;
};

}  // namespace quorvel::test
