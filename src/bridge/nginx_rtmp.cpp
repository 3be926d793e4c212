/*
 * Prepares what an nginx process needs to serve RTMP out of one private directory, and later reads
 * that directory back to tell why a run ended or whether a dead run left it behind. The directory
 * is the only state the functions share, so it has to exist before the arguments are used and its
 * log has to be read before it is removed. Pid file and error log are relative names in the
 * configuration, which nginx resolves against the `-p` prefix; the reading functions look for the
 * same names, so a rename has to happen on both sides.
 */
#include "bridge/nginx_rtmp.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "platform/files.h"
#include "platform/probe_socket.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

// A double-quoted nginx string: backslash and quote escaped, so no value can end the
// directive or start another.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (const char c : value) {
    // The escape goes in front of the character itself: the value a"b becomes "a\"b" in the
    // configuration.
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool system_has_ipv6() {
  const int fd = probe_socket(AF_INET6);  // closed at once
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

NginxRtmpConfig nginx_rtmp_config_for(fs::path module) {
  NginxRtmpConfig config{.module = std::move(module), .root_worker = std::nullopt, .ipv6 = system_has_ipv6()};
  // The effective ids count here, and an id without an entry in the user or group database falls
  // back to "root".
  if (::geteuid() == 0) {
    const passwd* user = ::getpwuid(::geteuid());
    const group* grp = ::getgrgid(::getegid());
    config.root_worker = std::pair<std::string, std::string>(user ? user->pw_name : "root",
                                                             grp ? grp->gr_name : "root");
  }
  return config;
}

std::string nginx_rtmp_config_text(const NginxRtmpConfig& config) {
  // `daemon off` keeps nginx a child of the process that starts it, so that one can wait for its
  // end and signal it. The module path and the worker's names are the only outside values in the
  // text, and both go through quoted().
  std::string text =
      "# nginx-rtmp — lokaler RTMP-Server fuer die Bridge (bei jedem Start neu geschrieben)\n"
      "# OBS pusht zu rtmp://localhost:1935/live/<key>\n"
      "# Die Bridge holt den Stream hier ab und leitet ihn an Vast.ai weiter\n"
      "\n"
      "load_module " + quoted(config.module.string()) + ";\n"
      "daemon off;\n"
      "master_process on;\n"
      "worker_processes 1;\n"
      "pid nginx.pid;\n"
      "error_log " + std::string(kNginxRtmpErrorLog) + " warn;\n";
  if (config.root_worker) {
    text += "user " + quoted(config.root_worker->first) + " " + quoted(config.root_worker->second) + ";\n";
  }
  text +=
      "\n"
      "events {\n"
      "    worker_connections 256;\n"
      "}\n"
      "\n"
      "# Nur RTMP: kein http-Block, also weder HTTP noch HLS noch Statistikseite\n"
      "rtmp {\n"
      "    access_log off;\n"
      "    server {\n"
      "        listen 1935;\n";
  // `ipv6only=on` keeps this socket off the IPv4 side of the port, which the plain `listen 1935`
  // above already holds. Without IPv6 in the system the line is left out, because nginx would fail
  // to open the socket and not start.
  if (config.ipv6) text += "        listen [::]:1935 ipv6only=on;\n";
  text +=
      "        # Jeder Stream-Key unter live/ darf senden und abgespielt werden\n"
      "        application live {\n"
      "            live on;\n"
      "            record off;\n"
      "            # Ein Leser, dessen Sender weg ist, wird getrennt (wie bei mediamtx)\n"
      "            idle_streams off;\n"
      "            allow publish all;\n"
      "            allow play all;\n"
      "        }\n"
      "    }\n"
      "}\n";
  return text;
}

std::expected<fs::path, std::string> make_private_dir(const fs::path& temp_directory) {
  // mkdtemp replaces the six X in place, so the string has to be writable and holds the real name
  // afterwards.
  std::string pattern = (temp_directory / (std::string(kNginxRtmpDirPrefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  return fs::path(pattern);
}

// `-e` sets the log before the configuration is read, so that even an error in the configuration
// lands in the file that nginx_rtmp_failure_reason() searches.
std::vector<std::string> nginx_rtmp_args(const fs::path& dir) {
  // The prefix ends with a slash: nginx appends relative names to it as it stands.
  return {"-p", (dir / "").string(), "-e", (dir / kNginxRtmpErrorLog).string(), "-c",
          (dir / kNginxRtmpConfigName).string()};
}

bool nginx_rtmp_port_was_taken(const fs::path& dir) {
  auto log = read_file(dir / kNginxRtmpErrorLog);
  // A log that cannot be read counts as "port not taken".
  return log && log->find("Address already in use") != std::string::npos;
}

}  // namespace quorvel

namespace quorvel {
namespace {

// The end of nginx's error log: the line that ends a run is among its last ones, and
// a log of a long run may be large.
std::string log_tail(const fs::path& file, std::streamoff size = 64 * 1024) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  const std::streamoff length = in.tellg();
  // A log of 100 KiB is read from byte 36864 on. The first line may then be cut, which matters
  // little because the last matching line is the one wanted.
  in.seekg(length > size ? length - size : 0);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// "2026/01/01 12:00:00 [emerg] 123#123: text" -> "[emerg] text".
std::string from_level_on(std::string_view line, size_t level_at) {
  std::string_view rest = line.substr(level_at);
  // The caller has matched the whole "[emerg] " or "[alert] ", so the closing bracket is there.
  const size_t level_end = rest.find(']') + 1;
  std::string out(rest.substr(0, level_end));
  rest.remove_prefix(level_end);
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const size_t colon = rest.find(": ");
  // Only digits and '#' in front of the colon make it nginx's "pid#tid: " prefix; a colon later in
  // the message itself stays.
  if (colon != std::string_view::npos &&
      rest.substr(0, colon).find_first_not_of("0123456789#") == std::string_view::npos) {
    rest.remove_prefix(colon + 2);
  }
  // `out` begins with the bracketed level, so the trimming loop below stops at its ']' at the
  // latest, even when no text follows.
  out += ' ';
  for (const char c : rest) out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
  while (out.back() == ' ') out.pop_back();  // a CR before the LF
  if (out.size() > kMaxNginxReason) {
    // out[cut] is the first byte dropped. If a two-byte character occupies bytes 299 and 300, byte
    // 300 is a continuation byte, so the cut moves to 299 and the character goes as a whole.
    size_t cut = kMaxNginxReason;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // whole characters
    out.resize(cut);
  }
  return out;
}

bool is_our_dir_name(std::string_view name) {
  const std::string_view prefix = kNginxRtmpDirPrefix;
  // The 6 is the length of the X pattern in make_private_dir(); the two have to change together.
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (const char c : name.substr(prefix.size())) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The pid nginx wrote into the directory `dir_fd`; nullopt when it has none (yet, or
// any more) or it does not read as one.
std::optional<pid_t> pid_in(int dir_fd) {
  // Opened relative to the directory's descriptor, so the pid comes from the very directory whose
  // owner the caller checked, even if the name is given to another one meanwhile.
  const int fd = ::openat(dir_fd, "nginx.pid", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[32] = {};
  // One byte less than the buffer is read, so the zeroed last byte still ends the string for
  // strtol.
  const ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  // "123\n" and "123" are accepted; "123abc", an empty line, zero and negative numbers are not.
  if (end == text || (*end != '\n' && *end != '\0') || pid <= 0 || pid > INT32_MAX) return std::nullopt;
  return static_cast<pid_t>(pid);
}

// Signal 0 delivers nothing and only checks that the process exists; EPERM means it does but
// belongs to another user. Zero and negative values are kept out because kill() would take them as
// process groups.
bool is_running(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

std::optional<std::string> nginx_rtmp_failure_reason(const fs::path& dir) {
  const std::string log = log_tail(dir / kNginxRtmpErrorLog);
  std::optional<std::string> reason;
  size_t start = 0;
  while (start < log.size()) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string_view line(log.data() + start, end - start);
    for (const char* level : {" [emerg] ", " [alert] "}) {
      if (const size_t at = line.find(level); at != std::string_view::npos) {
        // Later matches overwrite earlier ones, so the last one in the log wins. `at + 1` skips
        // the space in front of the bracket.
        reason = from_level_on(line, at + 1);
        break;
      }
    }
    start = end + 1;
  }
  return reason;
}

int remove_stale_nginx_rtmp_dirs(const fs::path& temp_directory, std::chrono::seconds settling) {
  DIR* listing = ::opendir(temp_directory.c_str());
  if (listing == nullptr) return 0;
  // This descriptor belongs to `listing` and is closed by closedir(), so it must not be closed on
  // its own.
  const int parent = ::dirfd(listing);
  int removed = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (!is_our_dir_name(name)) continue;
    // O_NOFOLLOW: a symlink of that name is not opened, so neither it nor where it
    // points is ever looked into or removed.
    const int dir_fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) continue;
    struct stat info {};
    // A directory that cannot be examined or belongs to another user is left alone.
    bool stale = ::fstat(dir_fd, &info) == 0 && info.st_uid == ::geteuid();
    if (stale) {
      if (const auto pid = pid_in(dir_fd)) {
        stale = !is_running(*pid);
      } else {
        // With no usable pid, age decides: at a settling time of 60 s a directory last changed 30
        // s ago stays, one changed 90 s ago goes.
        stale = std::time(nullptr) - info.st_mtime >= settling.count();
      }
    }
    ::close(dir_fd);
    if (!stale) continue;
    // On an error remove_all returns the largest possible count, so `> 0` alone would count a
    // failure as removed; `ec` has to be clear as well.
    std::error_code ec;
    // Checked again without following: remove_all on a symlink would remove only it.
    if (fs::is_directory(fs::symlink_status(temp_directory / name, ec)) &&
        fs::remove_all(temp_directory / name, ec) > 0 && !ec) {
      ++removed;
    }
  }
  ::closedir(listing);
  return removed;
}

}  // namespace quorvel
