#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os_error.h"

namespace quorvel {
namespace {

TEST(OsError, IsTheSystemsText) {
  EXPECT_EQ(os_error(ENOENT), "No such file or directory");
  EXPECT_EQ(os_error(EACCES), "Permission denied");
  EXPECT_EQ(os_error(ENOSPC), "No space left on device");
  EXPECT_EQ(os_error(EROFS), "Read-only file system");
}

TEST(OsError, NumberWithoutATextIsNamed) {
  for (int err : {-1, 4242, 1'000'000}) {
    const std::string text = os_error(err);
    EXPECT_NE(text.find(std::to_string(err)), std::string::npos) << text;
  }
}

// Texts for numbers without a table entry are built at call time; with a shared
// buffer, threads asking at once would read each other's numbers.
TEST(OsError, ThreadsAskingAtOnceEachGetTheirOwnText) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5000;
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      const int err = 5000 + t;
      const std::string expected = os_error(err);
      for (int i = 0; i < kRounds; ++i) {
        if (os_error(err) != expected || os_error(ENOENT) != "No such file or directory") ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace quorvel
