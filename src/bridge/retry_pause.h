#pragma once
// How long the supervisor waits after a forwarder ended on its own before it asks the
// dashboard again, in ticks of its wait (`App::tick()`, one second in the application).
//
// Short enough that a publisher coming back after an OBS blip is picked up within a
// few seconds, long enough that a publisher away for a break costs one start and one
// end every ten seconds, not a loop. The pause grows by one tick per end, not by
// doubling: doubling would reach 8 after three ends and miss a publisher back after
// 10 s by about 6 s.
#include <algorithm>

namespace quorvel {

inline constexpr int kFirstPauseTicks = 2;
inline constexpr int kMaxPauseTicks = 10;
// A forwarder that has run this long counts as having worked: the next end is a first
// end again.
inline constexpr int kSteadyRunTicks = 30;

class RetryPause {
 public:
  // A forwarder has run for kSteadyRunTicks (whether it then ended or was stopped).
  void ran_steadily() { ends_ = 0; }
  // The pause after a forwarder's own end: 2 for the first, one more for each further
  // end since a forwarder last ran steadily, at most 10.
  int after_end() {
    if (ends_ < kMaxPauseTicks) ++ends_;
    return std::min(kFirstPauseTicks + ends_ - 1, kMaxPauseTicks);
  }

 private:
  int ends_ = 0;  // ends since a forwarder last ran steadily
};

}  // namespace quorvel
