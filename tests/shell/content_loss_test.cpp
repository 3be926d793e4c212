// The rule a window follows when its web content process ends: reload once, and ask
// the operator instead of reloading again when the next loss follows within 30 s.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <vector>

#include "shell/content_loss.h"

namespace quorvel {

// Failures name the actions, not their bytes.
void PrintTo(ContentLossAction action, std::ostream* out) {
  *out << (action == ContentLossAction::reload ? "reload" : "ask");
}

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

struct Case {
  const char* name;
  std::vector<milliseconds> losses;  // after the window opened
  std::vector<ContentLossAction> actions;
};

constexpr auto reload = ContentLossAction::reload;
constexpr auto ask = ContentLossAction::ask;

TEST(ContentLossRule, ReloadsOnceAndAsksOnASecondLossWithin30s) {
  const std::vector<Case> cases = {
      {"one loss", {seconds(5)}, {reload}},
      {"two within 30 s", {seconds(5), seconds(20)}, {reload, ask}},
      {"two right after each other", {seconds(5), seconds(5) + milliseconds(1)}, {reload, ask}},
      {"two exactly 30 s apart", {seconds(5), seconds(35)}, {reload, ask}},
      {"two 31 s apart", {seconds(5), seconds(36)}, {reload, reload}},
      {"two 30.001 s apart", {seconds(5), seconds(35) + milliseconds(1)}, {reload, reload}},
      // The operator's reload after the question is a reload like any: a loss soon after
      // it asks again, one much later reloads.
      {"asked, reloaded, lost again soon", {seconds(0), seconds(10), seconds(25)}, {reload, ask, ask}},
      {"asked, then lost much later", {seconds(0), seconds(10), seconds(100)}, {reload, ask, reload}},
      // Losses 31 s apart never add up to a question.
      {"every 31 s", {seconds(0), seconds(31), seconds(62), seconds(93)}, {reload, reload, reload, reload}},
      {"a quiet spell, then two close ones", {seconds(0), seconds(40), seconds(45)}, {reload, reload, ask}},
  };
  for (const Case& c : cases) {
    ContentLossRule rule;
    const auto opened = ContentLossRule::Clock::time_point{} + std::chrono::hours(1);
    std::vector<ContentLossAction> got;
    for (const milliseconds at : c.losses) got.push_back(rule.on_loss(opened + at));
    EXPECT_EQ(got, c.actions) << c.name;
  }
}

}  // namespace
}  // namespace quorvel
