#pragma once
// Lets a new launch wait while an earlier instance is still quitting.
//
// GApplication gives the application's bus name up when its main loop ends, before
// the quit has stopped the local RTMP server. A launch in that moment would become
// the primary instance, find port 1935 taken, and be left without a server once the
// old instance stops its own. So the quitting instance holds an exclusive lock on a
// file in the user's runtime directory from the moment its quit begins until the
// process ends (the kernel drops it even after a crash), and a launch takes the
// shared lock — waiting for that end — before it registers on the bus. An instance
// that is running, not quitting, holds nothing: a launch then finds it on the bus and
// hands it the activation as usual.
#include <string>

namespace quorvel {

class QuitLock {
 public:
  QuitLock();  // the lock file of this user's session
  explicit QuitLock(std::string path);
  ~QuitLock();
  QuitLock(const QuitLock&) = delete;
  QuitLock& operator=(const QuitLock&) = delete;

  // Returns once no instance holds the lock for its quit. Without a usable lock file
  // it returns at once: a launch is never refused for it.
  void wait_for_quitting_instance();
  // From the start of this instance's quit until the process ends.
  void hold();

 private:
  bool open_file();
  std::string path_;
  int fd_ = -1;
};

}  // namespace quorvel
