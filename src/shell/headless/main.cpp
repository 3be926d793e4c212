// quorvel-headless: the core without a window, for tests. One JSON request per line
// on stdin ({"id":1,"cmd":"get_config","args":{}}); replies, events and the alerts the
// window would raise ({"notify":{"title":…,"body":…}}, {"request_attention":true}) as
// JSON lines on stdout. It runs the same set-up step and command table as the application, and
// the same quit path: end of input, SIGTERM, SIGINT and SIGHUP all stop the bridge,
// kill and reap the forwarder, stop the ingest server and end with status 0. Requests
// still waiting their turn then are answered with an error; a further quit signal
// changes nothing (the handler stays until the process ends).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/app.h"
#include "app/commands.h"
#include "app/lifecycle.h"
#include "platform/paths.h"
#include "platform/standard_streams.h"

namespace {

using quorvel::Json;

class LineWriter {
 public:
  void write(const Json& line) {
    std::string text = quorvel::dump_compact(line);
    text.push_back('\n');
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

class HeadlessShell final : public quorvel::Shell {
 public:
  explicit HeadlessShell(LineWriter& out) : out_(out) {}
  void emit(std::string_view event, const Json& payload) noexcept override {
    try {
      Json line = Json::object();
      line["event"] = event;
      line["payload"] = payload;
      out_.write(line);
    } catch (...) {
      // Delivery failures are dropped, as in the window shells.
    }
  }
  std::expected<std::filesystem::path, std::string> app_config_dir() const override {
    return quorvel::app_config_dir_for_user();
  }
  // {"notify":{"title":"…","body":"…"}} and {"request_attention":true}.
  void notify(std::string_view title, std::string_view body) noexcept override {
    try {
      Json notice = Json::object();
      notice["title"] = title;
      notice["body"] = body;
      Json line = Json::object();
      line["notify"] = std::move(notice);
      out_.write(line);
    } catch (...) {
    }
  }
  void request_attention() noexcept override {
    try {
      out_.write(Json{{"request_attention", true}});
    } catch (...) {
    }
  }

 private:
  LineWriter& out_;
};

Json reply_line(const Json& id, const quorvel::CommandResult& result) {
  Json line = Json::object();
  line["id"] = id;
  line["ok"] = result.has_value();
  if (result) {
    line["value"] = *result;
  } else {
    line["error"] = result.error();
  }
  return line;
}

// A quit signal only writes a byte here; the input loop sees it next to stdin.
int quit_pipe[2] = {-1, -1};

extern "C" void on_quit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(quit_pipe[1], &byte, 1);
  errno = saved;
}

bool install_quit_signals() {
  // pipe + fcntl rather than pipe2, which macOS lacks; no child is started before this.
  if (::pipe(quit_pipe) != 0) return false;
  for (int fd : quit_pipe) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) return false;
  }
  struct sigaction action {};
  action.sa_handler = on_quit_signal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigaction(signal, &action, nullptr) != 0) return false;
  }
  return true;
}

// Reads request lines from stdin until its end or a quit signal; one call per line.
// After a quit signal only what had been written already is read: a request sent
// before the signal still gets its answer (from the quit, if it has not run).
template <class OnLine>
void read_requests(OnLine on_line) {
  std::string buffer;
  char chunk[4096];
  bool quitting = false;
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {quit_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, quitting ? 0 : -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) quitting = true;
    if (fds[0].revents == 0) {
      if (quitting) return;
      continue;
    }
    const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      on_line(buffer.substr(0, end));
      buffer.erase(0, end + 1);
    }
  }
  if (!buffer.empty()) on_line(buffer);  // a last line without its newline
}

constexpr const char* kUsage =
    "usage: quorvel-headless [--tick-ms N]\n"
    "\n"
    "The application's core without a window, for tests: one JSON request per line on\n"
    "standard input, {\"id\":1,\"cmd\":\"get_config\",\"args\":{}}; every reply\n"
    "({\"id\":1,\"ok\":true,\"value\":...} or {\"id\":1,\"ok\":false,\"error\":\"...\"})\n"
    "and every event ({\"event\":\"log-line\",\"payload\":{...}}) as a JSON line on\n"
    "standard output. Ends at the end of input or on SIGINT/SIGTERM.\n"
    "\n"
    "  --tick-ms N   the bridge supervisor's tick in milliseconds (default 1000)\n"
    "  --help        this text\n";

int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

// Why a request line is refused, in German as every other request error.
std::string refusal(const std::expected<Json, std::string>& strict, bool any_json) {
  if (strict) return "Ungültige Anfrage: `cmd` fehlt";
  if (!any_json) return "Ungültige Anfrage: kein gültiges JSON";
  constexpr std::string_view kDuplicate = "duplicate key ";
  if (strict.error().starts_with(kDuplicate)) {
    return "Ungültige Anfrage: Schlüssel " + strict.error().substr(kDuplicate.size()) + " doppelt";
  }
  return "Ungültige Anfrage: kein gültiges JSON";
}

}  // namespace

int main(int argc, char** argv) {
  // First: no file, pipe or socket of ours may land on a closed 0, 1 or 2 (stdout
  // carries the replies, stdin the requests).
  (void)quorvel::open_standard_streams();
  std::chrono::milliseconds tick = quorvel::App::kDefaultTick;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (arg == "--tick-ms" && i + 1 < argc) {
      std::string_view value = argv[++i];
      long ms = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      if (ec != std::errc{} || end != value.data() + value.size() || ms <= 0) return usage();
      tick = std::chrono::milliseconds(ms);
    } else {
      return usage();
    }
  }

  if (!install_quit_signals()) {
    std::fputs("Signale nicht einrichtbar\n", stderr);
    return 1;
  }
  LineWriter out;
  HeadlessShell shell(out);
  if (!shell.app_config_dir()) {
    std::fputs("app_config_dir nicht verfügbar\n", stderr);
    return 1;
  }
  auto credentials = quorvel::make_platform_credential_store(quorvel::kAppIdentifier);
  quorvel::App app(shell, *credentials, tick);
  app.keep_interruptions();
  // As in the window: the set-up and the commands run on the ordered lane, so the
  // input (and a quit signal) is read while one of them waits on the keyring.
  app.runtime().enqueue([&app] { quorvel::setup(app); });

  read_requests([&](const std::string& line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) return;
    auto request = quorvel::parse_json_strict(line);
    Json id = nullptr;
    // The id of a request refused for a repeated key is still worth answering to.
    auto lenient = request ? request : quorvel::parse_json_lenient(line);
    if (lenient && lenient->is_object()) {
      if (auto it = lenient->find("id"); it != lenient->end()) id = *it;
    }
    if (!request || !request->is_object() || !request->contains("cmd") ||
        !(*request)["cmd"].is_string()) {
      // Through the lane too, so replies keep the order of the requests.
      // Answered at quit too: it runs nothing.
      auto answer = [&out, reply = reply_line(id, std::unexpected(refusal(request, lenient.has_value())))] {
        out.write(reply);
      };
      app.runtime().enqueue(answer, answer);
      return;
    }
    Json args = request->contains("args") ? (*request)["args"] : Json::object();
    quorvel::dispatch_in_order(app, (*request)["cmd"].get<std::string>(), std::move(args),
                               [&out, id](quorvel::CommandResult result) { out.write(reply_line(id, result)); });
  });
  quorvel::shutdown(app);
  return 0;
}
