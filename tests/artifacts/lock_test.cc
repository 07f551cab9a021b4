/*
 * Exercises ArtifactLock within one process and across forked processes. While one holder has the
 * lock, another object or process on the same path is refused. A waiter proceeds once the holder
 * releases and gives up with AcquisitionBusy at its timeout. A holder killed with SIGKILL leaves
 * the path free at once. Forked holders write a byte to a pipe once they hold the lock, so the
 * parent probes only after that point. Waits are measured on the monotonic clock.
 */
#include "brisvane_bench/artifacts/lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "brisvane_bench/artifacts/errors.h"
#include "tests/support/test_support.h"

namespace brisvane::artifacts {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

// Elapsed time in seconds as a double, measured on steady_clock so that changes to the system
// clock cannot move the timing bounds.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A child process that takes the lock, writes one byte to |ready| and then
// holds the lock for |hold_seconds| (or until killed).
pid_t spawn_holder(const fs::path& path, double hold_seconds, int ready[2]) {
  // The child never leaves this branch; _exit skips the atexit handlers and gtest teardown
  // inherited from the parent.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    ArtifactLock lock(path);
    lock.acquire();
    (void)!::write(ready[1], "x", 1);
    std::this_thread::sleep_for(std::chrono::duration<double>(hold_seconds));
    ::_exit(0);
  }
  ::close(ready[1]);
  // Blocks until the child has written its byte, which it does only after acquire() returned; a
  // result other than 1 means the child ended before holding the lock.
  char byte;
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  return pid;
}

// Yields the child's exit code, or -1 when it did not exit normally, for example when a signal
// killed it.
int wait_exit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ArtifactLock, SecondObjectInOneProcessIsRefusedUntilRelease) {
  TempDir dir;
  fs::path path = dir / "locks/ab/x.lock";
  ArtifactLock first(path);
  first.acquire();
  EXPECT_TRUE(first.held());
  // A zero timeout makes acquire() fail at once instead of waiting for the first object.
  ArtifactLock second(path, 0.0);
  try {
    second.acquire();
    FAIL();
  } catch (const AcquisitionBusy& e) {
    // The message names only the lock file's base name, not its directory.
    EXPECT_STREQ(e.what(), "Another process is acquiring this artifact (x.lock)");
    EXPECT_STREQ(e.code(), "ACQUISITION_IN_PROGRESS");
    EXPECT_FALSE(e.artifact_id().has_value());
  }
  EXPECT_FALSE(second.held());
  first.release();
  second.acquire();
  EXPECT_TRUE(second.held());
  EXPECT_TRUE(fs::exists(path));  // the file stays
}

TEST(ArtifactLock, ReleaseWithoutAcquireDoesNothing) {
  TempDir dir;
  ArtifactLock lock(dir / "a.lock");
  // Releasing a lock that was never acquired neither throws nor creates the lock file.
  lock.release();
  EXPECT_FALSE(fs::exists(dir / "a.lock"));
}

TEST(ArtifactLock, ReleasedWhenTheGuardedCodeThrows) {
  TempDir dir;
  fs::path path = dir / "a.lock";
  try {
    // The lock is destroyed during unwinding; the second acquire below can succeed only if that
    // destruction released it.
    ArtifactLock lock(path);
    lock.acquire();
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  ArtifactLock again(path);
  EXPECT_NO_THROW(again.acquire());
}

TEST(ArtifactLock, WaitingProcessProceedsWhenTheHolderReleases) {
  TempDir dir;
  fs::path path = dir / "a.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = spawn_holder(path, 0.4, ready);
  auto start = Clock::now();
  // The holder keeps the lock for 0.4 s after signalling, so the wait is expected to be at least
  // 0.2 s (leaving room for scheduling) and well under the 10 s timeout.
  ArtifactLock lock(path, 10.0, 0.02);
  lock.acquire();
  EXPECT_GE(seconds_since(start), 0.2);
  EXPECT_LT(seconds_since(start), 5.0);
  EXPECT_EQ(wait_exit(holder), 0);
}

TEST(ArtifactLock, WaitingProcessGivesUpAtItsTimeout) {
  TempDir dir;
  fs::path path = dir / "a.lock";
  ArtifactLock held(path);
  held.acquire();
  auto start = Clock::now();
  // The waiter runs in a separate process while this process holds the lock. Its exit code reports
  // the outcome: 7 means AcquisitionBusy, 0 means it wrongly got the lock, 8 means any other
  // exception.
  pid_t waiter = ::fork();
  if (waiter == 0) {
    ArtifactLock lock(path, 0.3, 0.05);
    try {
      lock.acquire();
      ::_exit(0);
    } catch (const AcquisitionBusy&) {
      ::_exit(7);
    } catch (...) {
      ::_exit(8);
    }
  }
  EXPECT_EQ(wait_exit(waiter), 7);
  EXPECT_GE(seconds_since(start), 0.3);
}

TEST(ArtifactLock, HolderKilledWithSigkillLeavesNoStaleLock) {
  TempDir dir;
  fs::path path = dir / "a.lock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t holder = spawn_holder(path, 60.0, ready);
  ArtifactLock probe(path, 0.0);
  // Confirms that the child really holds the lock before it is killed.
  EXPECT_THROW(probe.acquire(), AcquisitionBusy);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  // No destructor ran in the killed child, yet a zero-timeout acquire succeeds right away, so the
  // lock does not outlive its holding process.
  ArtifactLock lock(path, 0.0);
  EXPECT_NO_THROW(lock.acquire());
}

}  // namespace
}  // namespace brisvane::artifacts
