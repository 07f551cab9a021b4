// The per-artifact lock: keeps two processes (or two lock objects of one
// process) from working on the same artifact's cache files at once.
//
//   ArtifactLock lock(lock_path(root, sha), /*timeout_seconds=*/600.0);
//   lock.acquire();   // throws AcquisitionBusy after the timeout
//   ...               // released by release() or the destructor, on every path
//
// On Linux and macOS it is an exclusive flock() on the whole lock file; on
// Windows a one-byte LockFileEx region at offset 0. Both belong to the open
// handle, so the kernel drops the lock when the holder dies: a crashed
// acquisition never leaves a stale lock. The lock file is created on first
// use and never truncated or deleted; its contents are irrelevant. The lock
// is advisory: only code that takes it is excluded.
//
// Options:
//   timeout_seconds  0.0  how long acquire() keeps trying; 0 means one attempt
//   poll_seconds     0.1  sleep between attempts
//
// Thread safety: one object is used by one thread for one guarded stretch at
// a time; create a fresh object for every operation.
#ifndef BRISVANE_ARTIFACTS_LOCK_H_
#define BRISVANE_ARTIFACTS_LOCK_H_

#include <filesystem>

namespace brisvane::artifacts {

class ArtifactLock {
 public:
  explicit ArtifactLock(std::filesystem::path path, double timeout_seconds = 0.0,
                        double poll_seconds = 0.1);
  ~ArtifactLock();  // releases when held
  ArtifactLock(const ArtifactLock&) = delete;
  ArtifactLock& operator=(const ArtifactLock&) = delete;

  // Creates the parent directories and the lock file if needed, then tries
  // to lock until the deadline (monotonic clock). Throws AcquisitionBusy
  // "Another process is acquiring this artifact ({sha}.lock)" (no artifact
  // id) when it stays locked elsewhere, with the handle closed. A failure to
  // create or open the file, or (on POSIX) any locking error other than
  // "would block", reaches the caller as the system's error.
  // REQUIRES: !held().
  void acquire();

  // Unlocks and closes the handle, even when unlocking fails. Does nothing
  // when the lock is not held. Never throws.
  void release() noexcept;

  bool held() const { return handle_ != kNoHandle; }
  const std::filesystem::path& path() const { return path_; }

 private:
#ifdef _WIN32
  using Handle = void*;
  static constexpr Handle kNoHandle = nullptr;
#else
  using Handle = int;
  static constexpr Handle kNoHandle = -1;
#endif
  Handle open_lock_file() const;
  bool try_lock(Handle handle) const;  // false when held elsewhere
  static void close_handle(Handle handle) noexcept;

  std::filesystem::path path_;
  double timeout_seconds_;
  double poll_seconds_;
  Handle handle_ = kNoHandle;
};

}  // namespace brisvane::artifacts

#endif  // BRISVANE_ARTIFACTS_LOCK_H_
