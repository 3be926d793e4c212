#pragma once
// The live session the demo's pipeline reports: it began at `start`, a turn follows
// every five seconds, every language has its name, and the four endpoints tell one
// story at any moment (the counts per language are the transcript entries behind
// them), so the live card and the report agree.
#include <chrono>

#include <nlohmann/json.hpp>

namespace quorvel::test {

inline constexpr std::chrono::seconds kDemoTurnEvery{5};

// The endpoints at `now`, in the form PipelineDouble::load_scenario takes.
nlohmann::ordered_json demo_session(std::chrono::system_clock::time_point start,
                                    std::chrono::system_clock::time_point now);

}  // namespace quorvel::test
