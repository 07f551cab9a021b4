/*
 * Runs shell scripts through the system process runner and checks what comes back: separate or
 * joined output, normalized text, signals as negative exit codes, time-outs, cancellation,
 * environment and working directory. Time-out and cancellation tests look for surviving
 * grandchildren through a marker file or the process group, so ending only the shell fails them.
 * Standard error lines are also checked as they arrive through a callback, before the child ends.
 * The Windows quoting is checked against an independent splitter, so both directions are tested on
 * any host.
 */
#include "brisvane_bench/core/process.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {
namespace fs = std::filesystem;

// The time-out is in seconds; join merges standard error into standard output.
ProcessResult sh(const std::string& script, double timeout = 10, bool join = false) {
  ProcessOptions options;
  options.timeout_seconds = timeout;
  options.join_streams = join;
  return system_process_runner().run({"/bin/sh", "-c", script}, options);
}

TEST(ProcessRunner, CapturesStreamsSeparatelyOrJoined) {
  ProcessResult r = sh("echo out; echo err >&2; exit 3");
  // exit_code is empty after a time-out, so it is checked before being dereferenced.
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
  // \r\n and a lone \r both become \n, and the octal byte \377, not valid UTF-8, becomes the
  // three-byte replacement character.
  EXPECT_EQ(r.out, "a\nb\nc\xef\xbf\xbd\n");
}

TEST(ProcessRunner, SignalGivesNegativeStatus) {
  ProcessResult r = sh("kill -9 $$");
  ASSERT_TRUE(r.exit_code);
  // The shell killed itself with signal 9, reported as -9, which crashed() counts as a crash.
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
  // A 0.5 s limit ends the run long before the 30 s sleep; the 5 s bound shows the runner did not
  // wait for that sleep.
  ProcessResult r = sh(script, 0.5);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exit_code);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.err, "partial\n");
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  // 2.5 s outlasts the grandchild's 2 s sleep, so a marker now means it survived the kill of its
  // group.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_FALSE(fs::exists(marker)) << "grandchild survived the time-out";
}

// Huge time-outs saturate instead of wrapping into a deadline in the past;
// meaningless ones are refused before anything starts.
TEST(ProcessRunner, ExtremeTimeoutsNeitherWrapNorKillAtOnce) {
  // Each limit, infinity included, must leave the 0.2 s script to finish normally, so no
  // conversion may turn it into a deadline already passed.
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
    // Negative and NaN limits throw invalid_argument, and the absent marker shows the script never
    // started.
    EXPECT_THROW(sh("touch '" + (dir / "started").string() + "'", timeout), std::invalid_argument);
    EXPECT_FALSE(fs::exists(dir / "started"));
  }
}

TEST(ProcessRunner, MissingProgramRaises) {
  // An absolute path that does not exist, a bare name not on the search path, and a file without
  // execute permission all raise instead of returning an exit code.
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
  // 200000 bytes exceed a usual pipe buffer, so the run finishes only if output is read while
  // standard error lines go to the callback.
  EXPECT_EQ(r.out.size(), 200000u);
  // The last piece has no newline yet is still delivered as a line at the end of the stream; err
  // keeps the raw text with its newlines.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(r.err, "one\ntwo\nthree");
}

TEST(ProcessRunner, PassesEnvironmentAndWorkingDirectory) {
  testing::TempDir dir;
  ProcessOptions options;
  options.env["BB_PROCESS_TEST"] = "value";
  options.working_directory = dir.path().string();
  ProcessResult r = system_process_runner().run({"/bin/sh", "-c", "echo $BB_PROCESS_TEST; pwd"}, options);
  // pwd prints the directory the child started in, so the second line proves working_directory
  // took effect.
  EXPECT_EQ(r.out, "value\n" + dir.path().string() + "\n");
}

TEST(ProcessRunner, DeliversStandardErrorLinesBeforeTheChildEnds) {
  testing::TempDir dir;
  const fs::path seen = dir / "seen";
  ProcessOptions options;
  options.on_stderr_line = [&](const std::string& line) {
    if (line == "waiting") testing::write_text(seen, "");
  };
  // The child only ends well once the parent has reacted to its line.
  ProcessResult r = system_process_runner().run(
      {"/bin/sh", "-c",
       "echo waiting >&2; i=0; while [ $i -lt 100 ]; do [ -e '" + seen.string() +
           "' ] && exit 0; sleep 0.05; i=$((i+1)); done; exit 7"},
      options);
  ASSERT_TRUE(r.exit_code);
  EXPECT_EQ(*r.exit_code, 0) << "the line arrived only after the child ended";
}

TEST(ProcessRunner, ReplacedEnvironmentIsTheWholeEnvironment) {
  ::setenv("BB_PROCESS_TEST_INHERITED", "leaks", 1);
  ProcessOptions options;
  options.env = {{"ONLY", "this"}};
  options.replace_environment = true;
  // The variable set in this process just before would show in env's listing if anything were
  // inherited; only the given pair may appear.
  ProcessResult r = system_process_runner().run({"/usr/bin/env"}, options);
  ::unsetenv("BB_PROCESS_TEST_INHERITED");
  EXPECT_EQ(r.out, "ONLY=this\n");
}

// Runs |script| on a thread of its own; the script's first line on
// standard error is its process id.
struct CancellableRun {
  ProcessCancellation cancellation;
  // Written from the callback on the run thread and polled by the test thread, hence atomic; 0
  // means the first line has not arrived.
  std::atomic<long> pid{0};
  // Written by the run thread and read only after the thread is joined.
  ProcessResult result;
  std::thread thread;

  explicit CancellableRun(const std::string& script) {
    thread = std::thread([this, script] {
      ProcessOptions options;
      options.timeout_seconds = 60;
      options.cancellation = &cancellation;
      options.on_stderr_line = [this](const std::string& line) {
        // Only the first line is parsed as the pid; later lines are ignored.
        if (pid == 0) pid = std::stol(line);
      };
      result = system_process_runner().run({"/bin/sh", "-c", script}, options);
    });
  }
  void wait_for_start() {
    // Polls at most 1000 times 10 ms, about 10 s, then returns either way; the caller's ASSERT
    // catches a pid that never came.
    for (int i = 0; i < 1000 && pid == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~CancellableRun() {
    // Joins if the test did not, so a failed ASSERT never destroys a joinable thread, which would
    // call std::terminate.
    if (thread.joinable()) thread.join();
  }
};

TEST(ProcessCancellation, EndsTheChildAndEverythingItStarted) {
  testing::AdoptOrphans adopt;
  CancellableRun run("echo $$ >&2; sleep 30 & sleep 30; wait");
  run.wait_for_start();
  ASSERT_NE(run.pid.load(), 0);
  auto start = std::chrono::steady_clock::now();
  run.cancellation.cancel();
  run.thread.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(run.result.exit_code);
  // Cancellation ends the child with SIGTERM, reported as its negative number.
  EXPECT_EQ(*run.result.exit_code, -SIGTERM);
  EXPECT_TRUE(run.cancellation.cancelled());
  // The child led its own group, so the group's id is the child's.
  EXPECT_TRUE(testing::process_group_gone(run.pid)) << "a grandchild survived the cancellation";
}

TEST(ProcessCancellation, CancelBeforeStartEndsTheChildAtOnce) {
  ProcessCancellation cancellation;
  // Cancelled before run is called: the child must still be ended at once, far under the 60 s
  // time-out.
  cancellation.cancel();
  ProcessOptions options;
  options.timeout_seconds = 60;
  options.cancellation = &cancellation;
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = system_process_runner().run({"/bin/sh", "-c", "sleep 30"}, options);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(r.exit_code);
  EXPECT_EQ(*r.exit_code, -SIGTERM);
}

TEST(ProcessCancellation, CancelAfterTheRunTouchesNothing) {
  ProcessCancellation cancellation;
  ProcessOptions options;
  options.cancellation = &cancellation;
  ProcessResult r = system_process_runner().run({"/bin/sh", "-c", "exit 4"}, options);
  // The child's id is let go before it is reaped; the call must find none.
  cancellation.cancel();
  ASSERT_TRUE(r.exit_code);
  EXPECT_EQ(*r.exit_code, 4);
}

// CommandLineToArgvW's splitting, written from its documented rules
// independently of the quoting under test: whitespace separates arguments
// outside quotes; 2n backslashes before a quote give n and the quote
// toggles quoting, 2n+1 give n and a literal quote; "" inside quotes is a
// literal quote; other backslashes are literal.
std::vector<std::string> split_like_windows(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  const auto blank = [&](size_t at) { return line[at] == ' ' || line[at] == '\t'; };
  while (true) {
    while (i < line.size() && blank(i)) ++i;
    // Only blanks were left, or nothing: the list is complete, and an empty line gives no
    // arguments.
    if (i == line.size()) return args;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(i))) {
      size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') ++backslashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      // Backslashes not before a quote stay as they are, so C:\dir keeps its single backslash.
      arg.append(backslashes, '\\');
      // Checked again because the backslash run may have reached a blank or the end of the line.
      if (i < line.size() && (quoted || !blank(i))) arg += line[i++];
    }
    args.push_back(arg);
  }
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsItAndSplitsBackExactly) {
  struct Case {
    std::string arg;
    std::string quoted;
  };
  // Text without blanks, tabs, newlines or quotes stays bare even with backslashes; inside quotes
  // only backslashes before a quote are doubled, so a trailing backslash doubles before the
  // closing quote.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"line\nbreak", "\"line\nbreak\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\dir\\file", "C:\\dir\\file"},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"end\\\\", "end\\\\"},
      {"x \\\\", "\"x \\\\\\\\\""},
      {"\u00fcber caf\u00e9", "\"\u00fcber caf\u00e9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    EXPECT_EQ(windows_command_line({c.arg}), c.quoted);
    // The argument sits between two others, so a quoting mistake that swallows a separator or the
    // next argument shows in the split.
    const std::vector<std::string> argv = {"C:\\Tools\\prog.exe", c.arg, "last"};
    EXPECT_EQ(split_like_windows(windows_command_line(argv)), argv);
  }
  EXPECT_EQ(windows_command_line({}), "");
}

TEST(WindowsCommandLine, TaskkillEndsTheWholeTreeByForce) {
  // /T ends the whole process tree and /F forces it; the largest 32-bit pid is printed in full.
  EXPECT_EQ(taskkill_arguments(4242), (std::vector<std::string>{"taskkill", "/PID", "4242", "/T", "/F"}));
  EXPECT_EQ(windows_command_line(taskkill_arguments(4294967295UL)), "taskkill /PID 4294967295 /T /F");
}

}  // namespace
}  // namespace brisvane
