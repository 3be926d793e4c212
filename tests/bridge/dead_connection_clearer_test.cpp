// The clearer against a real listener on loopback, in a network of the test's own: an
// answering ingest is signalled once and forgotten, and a run that ends while the
// ingest is still out of reach waits for no knock.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/dead_connection_clearer.h"
#include "loopback_listener.h"
#include "media.h"
#include "net_fault.h"
#include "private_network.h"
#include "test_support.h"

namespace quorvel {
namespace {
using namespace std::chrono_literals;

struct Answers {
  std::mutex mutex;
  std::vector<ConnectionEnds> ends;
  DeadConnectionClearer::OnAnswered callback() {
    return [this](const ConnectionEnds& e) {
      std::lock_guard lock(mutex);
      ends.push_back(e);
    };
  }
  std::vector<ConnectionEnds> taken() {
    std::lock_guard lock(mutex);
    return ends;
  }
};

class Clearer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(net.error(), "") << "the test breaks paths in a network of its own"; }
  test::PrivateNetwork net;  // first: everything below lives in it
};

TEST_F(Clearer, AnAnsweringIngestIsSignalledOnceAndForgotten) {
  test::LoopbackListener ingest;
  Answers answers;
  DeadConnectionClearer clearer(answers.callback(), 200ms, 10s);
  const ConnectionEnds old{"127.0.0.1:" + std::to_string(test::free_port()), ingest.address()};
  clearer.clear(old);
  ASSERT_TRUE(test::eventually([&] { return !answers.taken().empty(); }, 5s)) << "no answer signalled";
  EXPECT_TRUE(test::eventually([&] { return clearer.pending() == 0; }, 2s));
  EXPECT_EQ(answers.taken(), std::vector<ConnectionEnds>{old});
}

TEST_F(Clearer, KnocksIntoAHoleNoLongerThanItsSpanAndEndsWithoutWaiting) {
  test::LoopbackListener ingest;
  Answers answers;
  const ConnectionEnds old{"127.0.0.1:" + std::to_string(test::free_port()), ingest.address()};
  {
    auto hole = test::NetFault::black_hole(ingest.port());
    ASSERT_TRUE(hole) << hole.error();
    DeadConnectionClearer clearer(answers.callback(), 200ms, 600ms);
    clearer.clear(old);
    EXPECT_TRUE(test::eventually([&] { return clearer.pending() == 0; }, 5s)) << "knocked past its span";
    EXPECT_TRUE(answers.taken().empty());
    // Once more, and the run ends while it knocks: the end does not wait out the knock.
    auto long_one = std::make_unique<DeadConnectionClearer>(answers.callback(), 30s, 10min);
    long_one->clear(old);
    std::this_thread::sleep_for(300ms);  // its knock, waiting up to 30 s, is under way
    const auto before = std::chrono::steady_clock::now();
    long_one.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s) << "the end waited for the knock";
    EXPECT_TRUE(answers.taken().empty());
  }
}

}  // namespace
}  // namespace quorvel
