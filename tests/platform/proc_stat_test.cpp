// The fields of /proc/<pid>/stat, read past a command name that may hold anything.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/proc_stat_linux.h"

namespace quorvel {
namespace {

// The fields from 6 up to 21, all zero: only 3, 4, 5 and 22 are read.
const std::string kMiddle = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 ";

struct StatCase {
  const char* name;
  std::string line;
  // Empty means the line must be refused as a whole, not read in part.
  std::optional<ProcStat> want;
};
// gtest finds this by argument-dependent lookup and prints the case's name in place of the
// struct's raw bytes.
void PrintTo(const StatCase& c, std::ostream* os) { *os << c.name; }

class ProcStatLine : public ::testing::TestWithParam<StatCase> {};

TEST_P(ProcStatLine, ReadsStateParentGroupAndStartTime) {
  const auto got = parse_proc_stat(GetParam().line);
  // A mismatch ends the test here, so past the next line both sides hold a value.
  ASSERT_EQ(got.has_value(), GetParam().want.has_value());
  if (!got) return;
  EXPECT_EQ(got->state, GetParam().want->state);
  EXPECT_EQ(got->ppid, GetParam().want->ppid);
  EXPECT_EQ(got->pgrp, GetParam().want->pgrp);
  EXPECT_EQ(got->start_time, GetParam().want->start_time);
}

// In the second row the name runs to the last parenthesis, leaving R, 1, 7; stopping at the first
// would take "b)" for the state. "cut_short" ends at field 7, so it has no start time. Names
// become test names: unique, only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ProcStatLine,
    ::testing::Values(
        StatCase{"plain", "4242 (ffmpeg) S 17 4242" + kMiddle + "987654 1 2\n", ProcStat{'S', 17, 4242, 987654}},
        StatCase{"name_with_blanks_and_parentheses", "7 (a) b) (c d) R 1 7" + kMiddle + "5\n", ProcStat{'R', 1, 7, 5}},
        StatCase{"zombie", "9 (sh) Z 2 3" + kMiddle + "11 0", ProcStat{'Z', 2, 3, 11}},
        StatCase{"no_name", "9 sh S 2 3" + kMiddle + "11", std::nullopt},
        StatCase{"cut_short", "9 (sh) S 2 3 0 0", std::nullopt},
        StatCase{"not_a_number", "9 (sh) S x 3" + kMiddle + "11", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcStat, ReadsThisProcess) {
  const auto stat = read_proc_stat(::getpid());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->ppid, ::getppid());
  EXPECT_EQ(stat->pgrp, ::getpgrp());
  // The exact start isn't known here, only that it comes after boot.
  EXPECT_GT(stat->start_time, 0u);
  // No process has a /proc/0 entry, so the result is empty.
  EXPECT_FALSE(read_proc_stat(0));
}

}  // namespace
}  // namespace quorvel
