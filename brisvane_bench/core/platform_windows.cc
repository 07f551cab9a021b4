// The Windows side of the platform layer.
#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <userenv.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "brisvane_bench/core/platform.h"

namespace brisvane::platform {
namespace {

// The message uses the system's text for the Windows code, while the FileError carries the mapped
// errno, so callers test EEXIST or ENOENT as on POSIX.
[[noreturn]] void fail(const char* what, const fs::path& path, DWORD code) {
  throw FileError(std::string(what) + " " + path_to_utf8(path) + ": " +
                      std::system_category().message(static_cast<int>(code)),
                  errno_from_windows_error(code));
}

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

std::string from_wide(const wchar_t* text, size_t size) {
  // wchar_t is 16 bits on Windows, so the wide text can be viewed as UTF-16 in place.
  return utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), size));
}

std::wstring to_wide(std::string_view utf8) {
  std::u16string wide = utf8_to_utf16(utf8);
  return std::wstring(wide.begin(), wide.end());
}

std::optional<std::string> wide_environment_variable(const wchar_t* name) {
  // The first call returns the size needed including the terminating zero, or 0 when the variable
  // is unset. The second returns the length without it; a zero result, or one at or above the
  // buffer size (the value grew in between), gives nullopt.
  DWORD size = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::vector<wchar_t> value(size);
  DWORD length = ::GetEnvironmentVariableW(name, value.data(), size);
  if (length == 0 || length >= size) return std::nullopt;
  return from_wide(value.data(), length);
}

}  // namespace

size_t File::read(void* buffer, size_t size) {
  // ReadFile counts in 32 bits.
  DWORD want = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!::ReadFile(handle_of(handle_), buffer, want, &got, nullptr)) fail("cannot read", path_, ::GetLastError());
  return got;
}

void File::write_all(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    size_t left = bytes.size() - done;
    // Writes in chunks of at most 1 GiB so each count fits a DWORD; a short write continues from
    // where it stopped.
    DWORD want = left > (1u << 30) ? (1u << 30) : static_cast<DWORD>(left);
    DWORD wrote = 0;
    if (!::WriteFile(handle_of(handle_), bytes.data() + done, want, &wrote, nullptr)) {
      fail("cannot write", path_, ::GetLastError());
    }
    done += wrote;
  }
}

void File::sync() {
  if (!::FlushFileBuffers(handle_of(handle_))) fail("cannot flush", path_, ::GetLastError());
}

void File::set_posix_mode(unsigned) {}

// Sequential reading is asked for when the file is opened.
void File::hint_sequential() {}

void File::close() {
  if (handle_ == kClosed) return;
  HANDLE h = handle_of(handle_);
  // Marked closed before CloseHandle, so a failure that throws leaves nothing for the destructor
  // to close again.
  handle_ = kClosed;
  if (!::CloseHandle(h)) fail("cannot close", path_, ::GetLastError());
}

void File::close_quietly() noexcept {
  if (handle_ != kClosed) ::CloseHandle(handle_of(handle_));
  handle_ = kClosed;
}

File open_file(const fs::path& path, OpenMode mode, unsigned) {
  // Both read modes keep these defaults: an existing file, opened for reading with sequential
  // scanning requested, which is why hint_sequential does nothing here.
  DWORD access = GENERIC_READ, disposition = OPEN_EXISTING;
  DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN;
  // With FILE_FLAG_OPEN_REPARSE_POINT the link itself is opened instead of its target, so the
  // attribute check below can see it.
  if (mode == OpenMode::kReadNoFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  if (mode == OpenMode::kCreateExclusive) {
    // CREATE_NEW fails on any existing name, a link included.
    access = GENERIC_WRITE;
    disposition = CREATE_NEW;
    // flags are replaced rather than extended, so a created file gets no sequential-scan hint.
    flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  } else if (mode == OpenMode::kWriteTruncate) {
    access = GENERIC_WRITE;
    disposition = CREATE_ALWAYS;
  } else if (mode == OpenMode::kWriteAppend) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA makes every write land at
    // the end, as O_APPEND does.
    access = FILE_APPEND_DATA | SYNCHRONIZE;
    disposition = OPEN_ALWAYS;
  }
  // Others may read, write, rename or delete the file while it is open, as
  // POSIX allows: a lingering reader must not block the rename over it.
  HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    fail(mode == OpenMode::kCreateExclusive ? "cannot create" : "cannot open", path, ::GetLastError());
  }
  // The File owns the handle from here, so a refusal thrown below still closes it through the
  // destructor.
  File file(path, reinterpret_cast<std::intptr_t>(h));
  if (mode == OpenMode::kReadNoFollow) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info)) fail("cannot examine", path, ::GetLastError());
    // A reparse point is refused with code 1921, which errno_from_windows_error turns into ELOOP
    // to match O_NOFOLLOW on POSIX.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      fail("refusing to follow", path, 1921);  // ERROR_CANT_RESOLVE_FILENAME, ELOOP
    }
  }
  return file;
}

void replace_file(const fs::path& from, const fs::path& to) {
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    fail("cannot replace", to, ::GetLastError());
  }
}

void move_to_new_name(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when |to| exists.
  if (!::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    DWORD code = ::GetLastError();
    // Both ERROR_FILE_EXISTS and ERROR_ALREADY_EXISTS map to EEXIST, so either gives the refusal
    // message.
    fail(errno_from_windows_error(code) == EEXIST ? "refusing to overwrite" : "cannot create", to, code);
  }
}

std::string operating_system_name() { return "win32"; }

bool is_terminal(StandardStream stream) {
  DWORD which = stream == StandardStream::kInput    ? STD_INPUT_HANDLE
                : stream == StandardStream::kOutput ? STD_OUTPUT_HANDLE
                                                    : STD_ERROR_HANDLE;
  // Only a console answers GetConsoleMode; files and pipes fail it.
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(which), &mode) != 0;
}

unsigned long process_id() { return ::GetCurrentProcessId(); }

std::string user_name() {
  wchar_t name[257];  // UNLEN + 1
  DWORD size = sizeof name / sizeof name[0];
  // On success size counts the terminating zero, so size - 1 characters are taken and size > 1
  // requires a non-empty name; otherwise USERNAME from the environment is used.
  if (::GetUserNameW(name, &size) && size > 1) return from_wide(name, size - 1);
  return wide_environment_variable(L"USERNAME").value_or("");
}

fs::path home_directory() {
  // The environment comes first; only when it yields nothing is the profile directory asked for
  // through the process token, which is closed before the result is checked.
  std::string home = windows_home_from_environment(environment_variable);
  if (!home.empty()) return path_from_utf8(home);
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  wchar_t profile[MAX_PATH];
  DWORD size = MAX_PATH;
  BOOL ok = ::GetUserProfileDirectoryW(token, profile, &size);
  ::CloseHandle(token);
  if (!ok) return {};
  return fs::path(profile);
}

std::string host_name() {
  wchar_t name[256];
  DWORD size = sizeof name / sizeof name[0];
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
  // On success size holds the length without the terminating zero.
  return from_wide(name, size);
}

std::optional<std::string> environment_variable(const char* name) {
  return wide_environment_variable(to_wide(name).c_str());
}

void set_environment_variable(const char* name, const std::string& value) {
  // _wputenv_s updates the C runtime's copy and the process block that
  // child processes inherit, so both lookups see the new value.
  if (errno_t err = ::_wputenv_s(to_wide(name).c_str(), to_wide(value).c_str()); err != 0) {
    throw FileError(std::string("cannot set the environment variable ") + name + ": " +
                        std::generic_category().message(err),
                    err);
  }
}

char search_path_separator() { return ';'; }

}  // namespace brisvane::platform

#endif  // _WIN32
