// The script the Mac shell injects to relay the page's pipeline reads, run in Node
// (the page's own JavaScript engine is not available here) by relay_script_harness.js.
#include <gtest/gtest.h>

#include <unistd.h>

#include "platform/process.h"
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

TEST(RelayScript, BehavesLikeFetchForThePage) {
  test::TempDir dir;
  const auto script = dir.path() / "relay.js";
  test::write_text(script, kRelayScript);
  auto node = Process::spawn("node", {QUORVEL_RELAY_HARNESS, script.string()},
                             SpawnOptions{Stdio::Null, Stdio::Pipe, Stdio::Pipe});
  ASSERT_TRUE(node) << "node (Node.js 20 or newer) is needed: " << node.error();
  const int out = node->take_stdout();
  const std::string printed = read_all(out);
  ::close(out);
  const int err = node->take_stderr();
  const std::string errors = read_all(err);
  ::close(err);
  auto status = node->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0) << printed << errors;
  EXPECT_NE(printed.find("relay script: 14 checks passed"), std::string::npos) << printed << errors;
}

}  // namespace
}  // namespace quorvel
