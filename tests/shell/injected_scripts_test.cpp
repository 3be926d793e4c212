// The scripts the shells inject into the page (the command/event bridge, and the Mac
// shell's relay of the pipeline reads), run in Node (the page's own JavaScript engine
// is not available here) by their harnesses.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/process.h"
#include "shell/bridge_script.h"
#include "shell/relay_script.h"
#include "test_support.h"

namespace quorvel {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(n));
  return out;
}

// Runs `harness` on `script` in Node and returns what it printed (empty on failure,
// with the reason recorded).
std::string run_in_node(const std::string& harness, const std::string& script_text) {
  test::TempDir dir;
  const auto script = dir.path() / "script.js";
  test::write_text(script, script_text);
  auto node = Process::spawn("node", {harness, script.string()}, SpawnOptions{Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  EXPECT_TRUE(node) << "node (Node.js 20 or newer) is needed: " << (node ? "" : node.error());
  if (!node) return {};
  const int out = node->take_stdout();
  const std::string printed = read_all(out);
  ::close(out);
  const int err = node->take_stderr();
  const std::string errors = read_all(err);
  ::close(err);
  auto status = node->wait();
  EXPECT_TRUE(status && status->code == 0) << printed << errors;
  return printed + errors;
}

TEST(RelayScript, BehavesLikeFetchForThePage) {
  const std::string printed = run_in_node(QUORVEL_RELAY_HARNESS, kRelayScript);
  EXPECT_NE(printed.find("relay script: 14 checks passed"), std::string::npos) << printed;
}

TEST(BridgeScript, CommandsAndEventsIncludingThoseBeforeThePageListens) {
  const std::string printed = run_in_node(QUORVEL_BRIDGE_HARNESS, kBridgeScript);
  EXPECT_NE(printed.find("bridge script: 5 checks passed"), std::string::npos) << printed;
}

}  // namespace
}  // namespace quorvel
