// The pause after a forwarder's own end, as a sequence of ends and steady runs.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "bridge/retry_pause.h"

namespace quorvel {
namespace {

// 'e': a forwarder ended (the pause it yields is recorded); 's': one ran steadily.
std::vector<int> pauses(std::string_view steps) {
  RetryPause pause;
  std::vector<int> out;
  for (const char step : steps) {
    if (step == 's') {
      pause.ran_steadily();
    } else {
      out.push_back(pause.after_end());
    }
  }
  return out;
}

// A long break: fifty ends in a row, then a forwarder that runs steadily.
std::vector<int> long_break() {
  std::vector<int> want = {2, 3, 4, 5, 6, 7, 8, 9};
  want.insert(want.end(), 50 - want.size(), 10);
  want.insert(want.end(), {2, 3, 4});
  return want;
}

TEST(RetryPause, GrowsByOneTickPerEndUpToTenAndStartsAgainAfterASteadyRun) {
  struct Case {
    std::string steps;
    std::vector<int> want;
  };
  const Case cases[] = {
      {"e", {2}},
      {"eeee", {2, 3, 4, 5}},
      {"eeeeeeeeeeee", {2, 3, 4, 5, 6, 7, 8, 9, 10, 10, 10, 10}},
      // The end of a forwarder that ran steadily is a first end again.
      {"eeeeese", {2, 3, 4, 5, 6, 2}},
      {"eeeseee", {2, 3, 4, 2, 3, 4}},
      {"sseess", {2, 3}},
      {std::string(50, 'e') + "seee", long_break()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    EXPECT_EQ(pauses(c.steps), c.want);
  }
}

}  // namespace
}  // namespace quorvel
