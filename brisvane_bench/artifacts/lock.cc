/*
 * Implements the cross-process artifact lock: opens a lock file and polls a non-blocking exclusive
 * lock on it until one attempt succeeds or a monotonic deadline passes. acquire() drives the loop
 * through the platform functions open_lock_file(), try_lock() and close_handle(). Only a
 * successful attempt stores the handle in handle_, which held() and release() test. POSIX uses
 * flock() and Windows locks the first byte with LockFileEx.
 */
#include "brisvane_bench/artifacts/lock.h"

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

#include "brisvane_bench/artifacts/errors.h"

namespace brisvane::artifacts {

ArtifactLock::ArtifactLock(std::filesystem::path path, double timeout_seconds, double poll_seconds)
    : path_(std::move(path)), timeout_seconds_(timeout_seconds), poll_seconds_(poll_seconds) {}

ArtifactLock::~ArtifactLock() { release(); }

void ArtifactLock::acquire() {
  using Clock = std::chrono::steady_clock;
  if (path_.has_parent_path()) std::filesystem::create_directories(path_.parent_path());
  // One handle is opened once and reused for every attempt.
  Handle handle = open_lock_file();
  // With a timeout of 0 the deadline has already passed after the first failed attempt, so exactly
  // one attempt is made.
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(timeout_seconds_));
  for (;;) {
    bool locked;
    try {
      locked = try_lock(handle);
    } catch (...) {
      close_handle(handle);
      throw;
    }
    if (locked) {
      handle_ = handle;
      return;
    }
    if (Clock::now() >= deadline) {
      close_handle(handle);
      throw AcquisitionBusy("Another process is acquiring this artifact (" + path_.filename().string() + ")");
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(poll_seconds_));
  }
}

#ifdef _WIN32

ArtifactLock::Handle ArtifactLock::open_lock_file() const {
  // OPEN_ALWAYS creates the file without truncating it; the share flags let other processes open
  // it too.
  HANDLE h = ::CreateFileW(path_.c_str(), GENERIC_READ | FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(),
                            "cannot open " + path_.string());
  }
  return h;
}

// Any failure counts as "held elsewhere": LockFileEx does not separate a
// conflicting lock from other refusals reliably.
bool ArtifactLock::try_lock(Handle handle) const {
  OVERLAPPED at_zero = {};
  return ::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_zero) != 0;
}

void ArtifactLock::release() noexcept {
  if (handle_ == kNoHandle) return;
  OVERLAPPED at_zero = {};
  ::UnlockFileEx(handle_, 0, 1, 0, &at_zero);
  close_handle(handle_);
  handle_ = kNoHandle;
}

void ArtifactLock::close_handle(Handle handle) noexcept { ::CloseHandle(handle); }

#else

ArtifactLock::Handle ArtifactLock::open_lock_file() const {
  // No O_TRUNC, so existing contents stay; O_CLOEXEC keeps child processes from inheriting the
  // descriptor and with it the lock.
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + path_.string());
  return fd;
}

// Only "would block" means another holder; anything else is a real error.
bool ArtifactLock::try_lock(Handle handle) const {
  for (;;) {
    if (::flock(handle, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EWOULDBLOCK) return false;
    // EINTR retries the attempt; any other error aborts acquire().
    if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "cannot lock " + path_.string());
  }
}

// handle_ is reset, so a second call or the destructor does nothing.
void ArtifactLock::release() noexcept {
  if (handle_ == kNoHandle) return;
  ::flock(handle_, LOCK_UN);
  close_handle(handle_);
  handle_ = kNoHandle;
}

void ArtifactLock::close_handle(Handle handle) noexcept { ::close(handle); }

#endif

}  // namespace brisvane::artifacts
