#include "net_fault.h"

#include <utility>
#include <vector>

#include "platform/process.h"

namespace quorvel::test {
namespace {

constexpr const char* kTable = "quorvel_fault";

// Runs `program` with `args` and waits; the error names the command.
std::expected<void, std::string> run(const std::string& program, const std::vector<std::string>& args) {
  auto p = Process::spawn(program, args, {.in = Stdio::Null, .out = Stdio::Null, .err = Stdio::Null});
  if (!p) return std::unexpected(program + ": " + p.error());
  auto status = p->wait();
  if (!status || !status->code || *status->code != 0) {
    std::string line = program;
    for (const auto& a : args) line += " " + a;
    return std::unexpected("failed: " + line);
  }
  return {};
}

// Where Debian installs them: /usr/sbin is not on every user's PATH.
const std::string kNft = "/usr/sbin/nft";
const std::string kTc = "/usr/sbin/tc";

// Drops packets to and from `port` that also match `extra` (words of nft's rule
// language, one argument each; none: every packet).
std::expected<void, std::string> nft_drop(int port, const std::vector<std::string>& extra) {
  const std::string p = std::to_string(port);
  std::vector<std::vector<std::string>> commands = {
      {"add", "table", "inet", kTable}, {"add", "chain", "inet", kTable, "out", "{ type filter hook output priority 0; }"}};
  for (const char* side : {"dport", "sport"}) {
    std::vector<std::string> rule = {"add", "rule", "inet", kTable, "out", "tcp", side, p};
    rule.insert(rule.end(), extra.begin(), extra.end());
    rule.push_back("drop");
    commands.push_back(std::move(rule));
  }
  for (const auto& args : commands) {
    if (auto done = run(kNft, args); !done) {
      (void)run(kNft, {"delete", "table", "inet", kTable});
      return done;
    }
  }
  return {};
}

}  // namespace

std::expected<NetFault, std::string> NetFault::black_hole(int port) {
  if (auto done = nft_drop(port, {}); !done) return std::unexpected(done.error());
  return NetFault(Kind::Nft);
}

std::expected<NetFault, std::string> NetFault::loss(int port, int percent) {
  // nft's numgen: a fresh random number per packet; those below `percent` are dropped.
  if (auto done = nft_drop(port, {"numgen", "random", "mod", "100", "<", std::to_string(percent)}); !done) {
    return std::unexpected(done.error());
  }
  return NetFault(Kind::Nft);
}

std::expected<NetFault, std::string> NetFault::rate_limit(int port, std::uint64_t bits_per_second) {
  const std::string rate = std::to_string(bits_per_second) + "bit";
  // Everything else in class 1:1 at the device's pace; the port's packets in 1:2.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "1", "r2q", "100000"},
           {"class", "add", "dev", "lo", "parent", "1:", "classid", "1:1", "htb", "rate", "10gbit"},
           {"class", "add", "dev", "lo", "parent", "1:", "classid", "1:2", "htb", "rate", rate, "ceil", rate,
            "quantum", "1514"},
           {"filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip",
            "dport", std::to_string(port), "0xffff", "flowid", "1:2"}}) {
    if (auto done = run(kTc, args); !done) {
      (void)run(kTc, {"qdisc", "del", "dev", "lo", "root"});
      return std::unexpected(done.error());
    }
  }
  return NetFault(Kind::Tc);
}

NetFault::NetFault(NetFault&& other) noexcept : kind_(std::exchange(other.kind_, Kind::None)) {}

NetFault& NetFault::operator=(NetFault&& other) noexcept {
  if (this != &other) {
    clear();
    kind_ = std::exchange(other.kind_, Kind::None);
  }
  return *this;
}

NetFault::~NetFault() { clear(); }

void NetFault::clear() {
  switch (std::exchange(kind_, Kind::None)) {
    case Kind::Nft: (void)run(kNft, {"delete", "table", "inet", kTable}); break;
    case Kind::Tc: (void)run(kTc, {"qdisc", "del", "dev", "lo", "root"}); break;
    case Kind::None: break;
  }
}

}  // namespace quorvel::test
