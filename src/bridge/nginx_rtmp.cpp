#include "bridge/nginx_rtmp.h"

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"

namespace quorvel {
namespace fs = std::filesystem;

namespace {

// A double-quoted nginx string: backslash and quote escaped, so no value can end the
// directive or start another.
std::string quoted(const std::string& value) {
  std::string out = "\"";
  for (const char c : value) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool system_has_ipv6() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);  // closed at once
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

NginxRtmpConfig nginx_rtmp_config_for(fs::path module) {
  NginxRtmpConfig config{.module = std::move(module), .root_worker = std::nullopt, .ipv6 = system_has_ipv6()};
  if (::geteuid() == 0) {
    const passwd* user = ::getpwuid(::geteuid());
    const group* grp = ::getgrgid(::getegid());
    config.root_worker = std::pair<std::string, std::string>(user ? user->pw_name : "root",
                                                             grp ? grp->gr_name : "root");
  }
  return config;
}

std::string nginx_rtmp_config_text(const NginxRtmpConfig& config) {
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
  std::string pattern = (temp_directory / "quorvel-nginx-rtmp-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  return fs::path(pattern);
}

std::vector<std::string> nginx_rtmp_args(const fs::path& dir) {
  // The prefix ends with a slash: nginx appends relative names to it as it stands.
  return {"-p", (dir / "").string(), "-e", (dir / kNginxRtmpErrorLog).string(), "-c",
          (dir / kNginxRtmpConfigName).string()};
}

bool nginx_rtmp_port_was_taken(const fs::path& dir) {
  auto log = read_file(dir / kNginxRtmpErrorLog);
  return log && log->find("Address already in use") != std::string::npos;
}

}  // namespace quorvel
