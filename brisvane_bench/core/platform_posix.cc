// The POSIX side of the platform layer (Linux, macOS).
#ifndef _WIN32

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "brisvane_bench/core/platform.h"

namespace brisvane::platform {
namespace {

// The message joins the action, the path as UTF-8 and strerror's text, and the FileError carries
// the errno value itself so callers can test it.
[[noreturn]] void fail(const char* what, const fs::path& path, int err) {
  throw FileError(std::string(what) + " " + path_to_utf8(path) + ": " + std::strerror(err), err);
}

int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

}  // namespace

size_t File::read(void* buffer, size_t size) {
  for (;;) {
    // A read interrupted by a signal (EINTR) is retried rather than reported, so 0 comes back only
    // at the end of the file.
    ssize_t n = ::read(fd_of(handle_), buffer, size);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) fail("cannot read", path_, errno);
  }
}

void File::write_all(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // write may accept fewer bytes than asked; the loop resumes after what was written until every
    // byte is out, retrying on EINTR.
    ssize_t n = ::write(fd_of(handle_), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("cannot write", path_, errno);
    }
    done += static_cast<size_t>(n);
  }
}

void File::sync() {
  if (::fsync(fd_of(handle_)) != 0) fail("cannot flush", path_, errno);
}

void File::set_posix_mode(unsigned mode) {
  if (::fchmod(fd_of(handle_), static_cast<mode_t>(mode)) != 0) fail("cannot set permissions of", path_, errno);
}

void File::hint_sequential() {
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd_of(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

void File::close() {
  if (handle_ == kClosed) return;
  int fd = fd_of(handle_);
  // Marked closed before the call, so when close fails and throws, the destructor does not close
  // the descriptor a second time.
  handle_ = kClosed;
  // The descriptor is gone even when close reports an error; never retry.
  if (::close(fd) != 0) fail("cannot close", path_, errno);
}

void File::close_quietly() noexcept {
  // Errors are ignored because this runs in the destructor and the move assignment, which must not
  // throw; close() is the one that reports.
  if (handle_ != kClosed) ::close(fd_of(handle_));
  handle_ = kClosed;
}

File open_file(const fs::path& path, OpenMode mode, unsigned posix_mode) {
  // O_CLOEXEC keeps the descriptor from passing into programs started with exec.
  int flags = O_CLOEXEC;
  switch (mode) {
    case OpenMode::kRead:
      flags |= O_RDONLY;
      break;
    case OpenMode::kReadNoFollow:
      flags |= O_RDONLY | O_NOFOLLOW;
      break;
    case OpenMode::kCreateExclusive:
      // O_EXCL alone already refuses a link at the last component;
      // O_NOFOLLOW says so to the reader.
      flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
      break;
    case OpenMode::kWriteTruncate:
      flags |= O_WRONLY | O_CREAT | O_TRUNC;
      break;
    case OpenMode::kWriteAppend:
      flags |= O_WRONLY | O_CREAT | O_APPEND;
      break;
  }
  int fd;
  do {
    // The mode argument takes effect only when O_CREAT creates the file, and the umask is removed
    // from it; open is retried if a signal interrupts it.
    fd = ::open(path.c_str(), flags, static_cast<mode_t>(posix_mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) fail(mode == OpenMode::kCreateExclusive ? "cannot create" : "cannot open", path, errno);
  return File(path, fd);
}

void replace_file(const fs::path& from, const fs::path& to) {
  // rename replaces |to| in one step only within one file system; across file systems it fails
  // with EXDEV.
  if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot replace", to, errno);
}

// When link fails, |from| is left in place; once it succeeds the file has both names until the
// unlink removes |from|.
void move_to_new_name(const fs::path& from, const fs::path& to) {
  // link() fails with EEXIST if the name appeared meanwhile: exclusive and
  // never half-written. rename() would silently replace it.
  if (::link(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    fail(err == EEXIST ? "refusing to overwrite" : "cannot create", to, err);
  }
  ::unlink(from.c_str());
}

std::string operating_system_name() {
#ifdef __APPLE__
  return "darwin";
#else
  struct utsname u;
  if (::uname(&u) == 0) return u.sysname;  // "Linux", or an unsupported system
  return "unknown";
#endif
}

bool is_terminal(StandardStream stream) {
  switch (stream) {
    case StandardStream::kInput:
      return ::isatty(STDIN_FILENO) == 1;
    case StandardStream::kOutput:
      return ::isatty(STDOUT_FILENO) == 1;
    case StandardStream::kError:
      return ::isatty(STDERR_FILENO) == 1;
  }
  return false;
}

unsigned long process_id() { return static_cast<unsigned long>(::getpid()); }

std::string user_name() {
  // The effective user's entry in the password database comes first; getlogin, the login name of
  // the session, is the fallback.
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_name != nullptr) return pw->pw_name;
  if (const char* login = ::getlogin(); login != nullptr) return login;
  return "";
}

fs::path home_directory() {
  // An empty HOME counts as unset; the password entry of the real user id is the fallback.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
}

std::string host_name() {
  char host[256] = {};
  // The buffer is zeroed and one byte held back, so a name cut short to fit still ends in a
  // terminating zero.
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void set_environment_variable(const char* name, const std::string& value) {
  // The last argument 1 replaces any existing value.
  if (::setenv(name, value.c_str(), 1) != 0) {
    int err = errno;
    throw FileError(std::string("cannot set the environment variable ") + name + ": " + std::strerror(err),
                    err);
  }
}

char search_path_separator() { return ':'; }

}  // namespace brisvane::platform

#endif  // !_WIN32
