#include "brisvane_bench/core/process.h"

#include <signal.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace brisvane {
namespace {
namespace fs = std::filesystem;

ProcessResult sh(const std::string& script, double timeout = 10, bool join = false) {
  ProcessOptions options;
  options.timeout_seconds = timeout;
  options.join_streams = join;
  return system_process_runner().run({"/bin/sh", "-c", script}, options);
}

TEST(ProcessRunner, CapturesStreamsSeparatelyOrJoined) {
  ProcessResult r = sh("echo out; echo err >&2; exit 3");
  ASSERT_TRUE(r.exit_code);
  EXPECT_EQ(*r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_FALSE(r.timed_out);
  ProcessResult j = sh("echo out; echo err >&2", 10, true);
  EXPECT_EQ(j.out, "out\nerr\n");
  EXPECT_EQ(j.err, "");
}

TEST(ProcessRunner, NormalizesLineEndsAndReplacesBadBytes) {
  ProcessResult r = sh("printf 'a\\r\\nb\\rc\\377\\n'");
  EXPECT_EQ(r.out, "a\nb\nc\xef\xbf\xbd\n");
}

TEST(ProcessRunner, SignalGivesNegativeStatus) {
  ProcessResult r = sh("kill -9 $$");
  ASSERT_TRUE(r.exit_code);
  EXPECT_EQ(*r.exit_code, -9);
  EXPECT_TRUE(r.crashed());
}

TEST(ProcessRunner, TimeoutKillsTheWholeGroupAndKeepsPartialOutput) {
  testing::TempDir dir;
  const auto marker = dir / "grandchild-alive";
  // The grandchild would write the marker after the time-out if it survived.
  std::string script = "echo started; (sleep 2; touch '" + marker.string() +
                       "') & echo partial >&2; sleep 30";
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = sh(script, 0.5);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exit_code);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.err, "partial\n");
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(fs::exists(marker)) << "grandchild survived the time-out";
}

// Huge time-outs saturate instead of wrapping into a deadline in the past;
// meaningless ones are refused before anything starts.
TEST(ProcessRunner, ExtremeTimeoutsNeitherWrapNorKillAtOnce) {
  for (double timeout : {1e10, 1e19, 1e308, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(timeout);
    ProcessResult r = sh("sleep 0.2; echo done", timeout);
    EXPECT_FALSE(r.timed_out);
    ASSERT_TRUE(r.exit_code);
    EXPECT_EQ(*r.exit_code, 0);
    EXPECT_EQ(r.out, "done\n");
  }
  testing::TempDir dir;
  for (double timeout : {-5.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(timeout);
    EXPECT_THROW(sh("touch '" + (dir / "started").string() + "'", timeout), std::invalid_argument);
    EXPECT_FALSE(fs::exists(dir / "started"));
  }
}

TEST(ProcessRunner, MissingProgramRaises) {
  EXPECT_THROW(system_process_runner().run({"/nonexistent/tool"}, {}), ProcessStartError);
  EXPECT_THROW(system_process_runner().run({"no-such-program-anywhere"}, {}), ProcessStartError);
  testing::TempDir dir;
  testing::write_text(dir / "not-exec", "#!/bin/sh\n");
  EXPECT_THROW(system_process_runner().run({(dir / "not-exec").string()}, {}), ProcessStartError);
}

TEST(ProcessRunner, StreamsStandardErrorLinesWhileDrainingOutput) {
  std::vector<std::string> lines;
  ProcessOptions options;
  options.on_stderr_line = [&](const std::string& line) { lines.push_back(line); };
  // Enough standard output to fill a pipe if it were not drained.
  ProcessResult r = system_process_runner().run(
      {"/bin/sh", "-c", "echo one >&2; head -c 200000 /dev/zero | tr '\\0' x; echo two >&2; printf three >&2"},
      options);
  EXPECT_EQ(r.out.size(), 200000u);
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(r.err, "one\ntwo\nthree");
}

TEST(ProcessRunner, PassesEnvironmentAndWorkingDirectory) {
  testing::TempDir dir;
  ProcessOptions options;
  options.env["BB_PROCESS_TEST"] = "value";
  options.working_directory = dir.path().string();
  ProcessResult r = system_process_runner().run({"/bin/sh", "-c", "echo $BB_PROCESS_TEST; pwd"}, options);
  EXPECT_EQ(r.out, "value\n" + dir.path().string() + "\n");
}

}  // namespace
}  // namespace brisvane
