/*
 * Accepts loopback connections on one thread and gives each its own worker, which reads requests
 * and answers 404 until the chosen path is asked for; then it plays the configured fault once and
 * closes. Sends go through send_all and waits through pause, and both give up once stopping_ is
 * set. The mutex guards the list of open sockets, which the destructor shuts down to wake blocked
 * workers before it joins them.
 */
#include "hostile_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace quorvel::test {

using namespace std::chrono_literals;

HostileServer::HostileServer(Misbehaviour mode, std::string path, std::string status)
    : mode_(mode), path_(std::move(path)), status_(std::move(status)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("hostile server: cannot listen on loopback");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

HostileServer::~HostileServer() {
  stopping_ = true;
  {
    // The lock ends with this block, before the joins: a worker needs the same mutex to take its
    // socket off the list before it can finish.
    std::lock_guard lock(mutex_);
    // Wakes workers blocked in a send or a read.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
  }
  // The acceptor goes first because it alone adds to workers_; after this join the vector no
  // longer changes and can be walked without the lock.
  acceptor_.join();
  for (auto& w : workers_) w.join();
  ::close(listen_fd_);
}

std::string HostileServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

// Sleeps in slices of 10 ms, so that even an hour's wait ends soon after stopping_ is set. False
// means the server is stopping.
bool HostileServer::pause(std::chrono::milliseconds d) const {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (stopping_) return false;
    std::this_thread::sleep_for(10ms);
  }
  return !stopping_;
}

void HostileServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit brings the loop back to check stopping_ when nobody connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    // Listed before its worker starts, so the worker finds the entry when it erases it.
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] {
      serve(fd);
      std::lock_guard inner(mutex_);
      // Erased and closed under one lock; otherwise the destructor could shut down a number that
      // was already closed and given to another socket.
      std::erase(connections_, fd);
      ::close(fd);
    });
  }
}

bool HostileServer::send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    if (stopping_) return false;
    // The kernel may take only part of the buffer, hence the loop. MSG_NOSIGNAL turns a client
    // that hung up into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void HostileServer::serve(int fd) {
  // Kept across requests: bytes read beyond one request are the start of the next.
  std::string in;
  char buf[4096];
  for (;;) {
    // One request head (and whatever body came with it: the tests send "{}" at most).
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    const std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    if (const auto cl = head.find("Content-Length: "); cl != std::string::npos) {
      // 16 is the length of "Content-Length: ".
      const size_t want = std::stoul(head.substr(cl + 16));
      while (in.size() < want) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, want);
    }
    const auto first_space = head.find(' ');
    // For "GET /x HTTP/1.1" the blanks are at 3 and 6, so two characters from position 4 are
    // taken: "/x".
    const std::string target = head.substr(first_space + 1, head.find(' ', first_space + 1) - first_space - 1);
    if (target != path_) {
      static constexpr std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
      if (!send_all(fd, kNotFound.data(), kNotFound.size())) return;
      continue;
    }
    ++requests_;
    misbehave(fd);
    return;
  }
}

void HostileServer::misbehave(int fd) {
  const std::string status_line = "HTTP/1.1 " + status_ + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";
  switch (mode_) {
    case Misbehaviour::DripHead: {
      const std::string head = status_line + json + "Content-Length: 2\r\n\r\n{}";
      // With "200 OK" the text is 72 bytes; 71 go out in about 7 seconds and the closing brace is
      // held back.
      for (size_t i = 0; i + 1 < head.size(); ++i) {  // never the last byte
        if (!send_all(fd, &head[i], 1) || !pause(100ms)) return;
      }
      pause(std::chrono::hours(1));
      return;
    }
    case Misbehaviour::DripBody: {
      const std::string head = status_line + json + "Content-Length: 1000\r\n\r\n";
      if (!send_all(fd, head.data(), head.size())) return;
      for (size_t i = 0; i < 1000; ++i) {
        // A brace and then blanks: the start of valid JSON that never completes.
        const char c = i == 0 ? '{' : ' ';
        if (!send_all(fd, &c, 1)) return;
        ++body_bytes_;
        if (!pause(100ms)) return;
      }
      return;
    }
    case Misbehaviour::CutMidBody: {
      const std::string head = status_line + json + "Content-Length: 1000\r\n\r\n";
      const std::string part = R"({"state":"ready","rtm)";
      if (send_all(fd, head.data(), head.size()) && send_all(fd, part.data(), part.size())) {
        body_bytes_ += part.size();
      }
      return;
    }
    case Misbehaviour::HugeAnnounced:
    case Misbehaviour::HugeChunked: {
      const bool chunked = mode_ == Misbehaviour::HugeChunked;
      const std::string head = status_line + json +
                               (chunked ? std::string("Transfer-Encoding: chunked\r\n\r\n")
                                        : "Content-Length: " + std::to_string(kHuge) + "\r\n\r\n");
      if (!send_all(fd, head.data(), head.size())) return;
      constexpr size_t kBlock = size_t{64} << 10;
      // One block is sent again and again, 16384 times for the whole GiB, so memory use stays at
      // 64 KiB.
      std::string block(kBlock, ' ');
      block[0] = '{';
      const std::string chunk_head = "10000\r\n";  // 64 KiB in hex
      for (size_t sent = 0; sent < kHuge; sent += kBlock) {
        if (chunked && !send_all(fd, chunk_head.data(), chunk_head.size())) return;
        if (!send_all(fd, block.data(), block.size())) return;
        if (chunked && !send_all(fd, "\r\n", 2)) return;
        // Counts whole blocks of body only; chunk framing and a block that was cut short are not
        // included.
        body_bytes_ += kBlock;
        block[0] = ' ';
      }
      if (chunked) send_all(fd, "0\r\n\r\n", 5);
      return;
    }
  }
}

}  // namespace quorvel::test
