#pragma once
// Lets a new launch wait while an earlier instance is still quitting.
//
// GApplication gives the application's bus name up when its main loop ends, before
// the quit has stopped the local RTMP server. A launch in that moment would become
// the primary instance, find port 1935 taken, and be left without a server once the
// old instance stops its own. So the quitting instance holds an exclusive lock on a
// file in the user's runtime directory from the moment its quit begins until the
// process ends (the kernel drops it even after a crash), and a launch takes the
// shared lock — waiting for that end — and keeps it until it has registered on the
// bus: an instance whose quit begins in between waits for that registration, so the
// launch finds it on the bus and hands it the activation instead of becoming a second
// primary. That instance waits with its main loop running (try_hold), since
// registering beside it asks it for its actions; the launch lets go before the
// activation all the same. An instance that is running, not quitting, holds nothing.
#include <string>

namespace quorvel {

class QuitLock {
 public:
  QuitLock();  // the lock file of this user's session
  explicit QuitLock(std::string path);
  ~QuitLock();
  QuitLock(const QuitLock&) = delete;
  QuitLock& operator=(const QuitLock&) = delete;

  // Returns once no instance holds the lock for its quit, holding the shared lock
  // until end_launch. Without a usable lock file it returns at once: a launch is never
  // refused for it.
  void begin_launch();
  // Once the launch has registered on the bus (as the primary instance or not).
  void end_launch();
  // From the start of this instance's quit until the process ends. try_hold does not
  // wait: false while a launch registers (try again); true also without a usable lock
  // file, which never holds up a quit.
  void hold();
  bool try_hold();

 private:
  bool open_file();
  std::string path_;
  int fd_ = -1;
};

}  // namespace quorvel
