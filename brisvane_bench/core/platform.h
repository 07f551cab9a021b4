// The few operating-system calls that differ between POSIX systems and
// Windows. Code outside core uses these, never <unistd.h>, <fcntl.h>,
// <pwd.h> or <windows.h>, for opening, flushing and renaming files, the
// process id, and the user's name, home directory and host name.
//
// platform_posix.cc and platform_windows.cc implement the effects, each
// compiled on its own system only. The pure helpers at the end (UTF-8 and
// UTF-16, calendar arithmetic, the Windows error and environment rules) are
// the same on every host, so tests on Linux cover what the Windows side
// relies on.
//
// Paths cross into the system as the native string of std::filesystem::path
// (UTF-16 on Windows) and into messages and records as UTF-8.
#ifndef BRISVANE_CORE_PLATFORM_H_
#define BRISVANE_CORE_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "brisvane_bench/core/files.h"

namespace brisvane::platform {

namespace fs = std::filesystem;

enum class OpenMode {
  // An existing file, for reading; a symbolic link is followed.
  kRead,
  // As kRead, but a symbolic link (or, on Windows, any reparse point) at
  // the last component is refused with ELOOP instead of followed.
  kReadNoFollow,
  // A new file, for writing. Fails with EEXIST when anything of that name
  // exists, a dangling link included, so the write never lands elsewhere.
  kCreateExclusive,
  // A file for writing, created when absent and emptied when present.
  kWriteTruncate,
  // A file for writing, created when absent; every write goes to its end,
  // so an interrupted download resumes where it stopped.
  kWriteAppend,
};

// An open file, closed when destroyed. Every failure throws FileError with
// the path, the system's reason and an errno value (Windows errors are
// mapped, see errno_from_windows_error).
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  bool is_open() const;
  const fs::path& path() const { return path_; }

  // Up to |size| bytes; 0 only at the end of the file.
  size_t read(void* buffer, size_t size);
  void write_all(std::string_view bytes);
  // Flushes the file's data to stable storage (fsync, FlushFileBuffers).
  void sync();
  // Sets the POSIX permission bits exactly, whatever the umask took away at
  // creation. Does nothing on Windows, whose files take the access rules of
  // their folder.
  void set_posix_mode(unsigned mode);
  // Tells the system the file will be read from start to end once.
  void hint_sequential();
  // Closes and reports a failure to close (which can be a lost write).
  void close();

 private:
  friend File open_file(const fs::path& path, OpenMode mode, unsigned posix_mode);
  File(fs::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}
  void close_quietly() noexcept;

  fs::path path_;
  std::intptr_t handle_ = kClosed;  // a file descriptor, or a Windows HANDLE
  static constexpr std::intptr_t kClosed = -1;
};

// Opens |path|. |posix_mode| is the permission of a created file before the
// umask (ignored on Windows). Throws FileError.
File open_file(const fs::path& path, OpenMode mode, unsigned posix_mode = 0644);

// Renames |from| over |to| in one step: a reader sees the old or the new
// file, never a mixture (rename; MoveFileExW with replace-existing and
// write-through). Throws FileError "cannot replace ...".
void replace_file(const fs::path& from, const fs::path& to);

// Gives |from| the name |to| only if nothing of that name exists, in one
// step; the name |from| is gone afterwards. Throws FileError: with EEXIST
// ("refusing to overwrite ...") when |to| exists, leaving both untouched.
void move_to_new_name(const fs::path& from, const fs::path& to);

// The operating system's name as the roots of the artifact cache expect it:
// "win32" on Windows, "darwin" on macOS, else the kernel's name ("Linux").
std::string operating_system_name();

enum class StandardStream { kInput, kOutput, kError };

// Whether the stream is a terminal (a console window on Windows) rather
// than a file or a pipe.
bool is_terminal(StandardStream stream);

// The calling process's id.
unsigned long process_id();

// The login name of the user running the program; empty when unknown.
std::string user_name();

// The user's home directory: HOME, else the password database, on POSIX;
// USERPROFILE, else HOMEDRIVE and HOMEPATH, else the profile directory the
// system reports, on Windows. Empty when unknown.
fs::path home_directory();

// The machine's host name as the system reports it; empty when unknown.
std::string host_name();

// An environment variable as UTF-8 (read as UTF-16 on Windows); nullopt
// when unset.
std::optional<std::string> environment_variable(const char* name);

// Sets an environment variable of this process (and of the children it
// starts afterwards) from UTF-8. Throws FileError when the system refuses.
void set_environment_variable(const char* name, const std::string& value);

// The separator of the entries of the search path: ";" on Windows, ":"
// elsewhere.
char search_path_separator();

// ---------------------------------------------------------------------------
// Pure helpers, the same on every host.

// The UTF-8 spelling of a path, for messages and records. path::string()
// would go through the Windows code page and lose characters.
std::string path_to_utf8(const fs::path& path);
// The same with "/" separators.
std::string generic_path_to_utf8(const fs::path& path);
// A path from UTF-8 text (a command-line argument, a JSON value).
fs::path path_from_utf8(std::string_view utf8);

// Conversions between UTF-8 and UTF-16. Bytes that are not UTF-8 and lone
// surrogates become U+FFFD, so no input makes them fail.
std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);

// A UTC calendar date and time of day, from seconds since 1970-01-01
// 00:00:00 UTC, negative ones included, exact for every std::int64_t and
// with no system call: gmtime_r does not exist on Windows, and gmtime_s
// there refuses times before 1970.
struct UtcTime {
  std::int64_t year = 1970;
  int month = 1;   // 1..12
  int day = 1;     // 1..31
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
};
UtcTime utc_time(std::int64_t seconds_since_epoch);

// The errno value that best describes a Windows system error code, so
// callers test one vocabulary (EEXIST, ENOENT, EACCES, ...) on every system.
// Codes without a counterpart give EIO.
int errno_from_windows_error(unsigned long code);

// The Windows home directory from the environment: USERPROFILE, else
// HOMEDRIVE followed by HOMEPATH; empty variables count as unset. Empty
// when neither is usable.
std::string windows_home_from_environment(
    const std::function<std::optional<std::string>(const char*)>& lookup);

}  // namespace brisvane::platform

#endif  // BRISVANE_CORE_PLATFORM_H_
