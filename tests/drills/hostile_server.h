#pragma once
// A loopback HTTP server that misbehaves on one path in the ways a broken or hostile
// dashboard can: it drips its head or its body, breaks off mid-body, or streams a
// body of 1 GiB (announced or chunked) without ever holding it in memory. Every other
// path answers 404 at once (so progress fetches and the like pass quickly).
//
// It counts the body bytes it managed to hand to the kernel, so a test can tell a
// client that stopped at its bound from one that read everything.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::test {

enum class Misbehaviour {
  DripHead,       // the status line and headers, one byte every 100 ms, never finished
  DripBody,       // a whole head announcing 1000 bytes, then one byte every 100 ms
  CutMidBody,     // announces 1000 bytes, sends 20, closes
  HugeAnnounced,  // Content-Length: 1 GiB, then the bytes as fast as they are taken
  HugeChunked,    // chunked, 64 KiB chunks up to 1 GiB
};

class HostileServer {
 public:
  static constexpr size_t kHuge = size_t{1} << 30;

  // `status` is the status line's code and phrase, e.g. "200 OK".
  HostileServer(Misbehaviour mode, std::string path, std::string status = "200 OK");
  ~HostileServer();
  HostileServer(const HostileServer&) = delete;
  HostileServer& operator=(const HostileServer&) = delete;

  std::string base_url() const;
  int port() const { return port_; }
  // Requests seen on the misbehaving path.
  int requests() const { return requests_.load(); }
  size_t body_bytes_sent() const { return body_bytes_.load(); }

 private:
  void accept_loop();
  void serve(int fd);
  void misbehave(int fd);
  // Whole buffer written, or false (peer gone, server stopping).
  bool send_all(int fd, const char* data, size_t size);
  bool pause(std::chrono::milliseconds d) const;

  Misbehaviour mode_;
  std::string path_;
  std::string status_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::atomic<size_t> body_bytes_{0};
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace quorvel::test
