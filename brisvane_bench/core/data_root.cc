/*
 * Finds the program's data directory by starting from the executable's location and walking
 * upward. At each level it checks an installed share/brisvane-bench layout before the directory
 * itself.
 */
#include "brisvane_bench/core/data_root.h"

#include <stdexcept>
#include <system_error>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif
#ifdef _WIN32
#include <windows.h>
#endif

namespace brisvane {
namespace fs = std::filesystem;

fs::path executable_path() {
  std::error_code ec;
#if defined(__linux__)
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return p;
#elif defined(__APPLE__)
  char buf[4096];
  uint32_t size = sizeof buf;
  // _NSGetExecutablePath fails when the path does not fit the 4096-byte buffer, and control then
  // falls through to the working directory.
  if (_NSGetExecutablePath(buf, &size) == 0) return fs::weakly_canonical(buf, ec);
#elif defined(_WIN32)
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  if (n > 0) return fs::path(std::wstring(buf, n));
#endif
  // Reached when the platform call fails or the platform is none of these; the working directory
  // is the last answer.
  return fs::current_path(ec);
}

static bool holds_data(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir / "catalogue", ec) && fs::is_directory(dir / "policies", ec);
}

std::optional<fs::path> find_data_root_from(const fs::path& start) {
  std::error_code ec;
  fs::path dir = fs::absolute(start, ec);
  if (ec) return std::nullopt;
  // At most six levels are tried, the start included, and the walk stops at the filesystem root.
  // For example, from <prefix>/bin the second step checks <prefix>/share/brisvane-bench.
  for (int level = 0; level < 6; ++level) {
    if (holds_data(dir / "share" / "brisvane-bench")) return dir / "share" / "brisvane-bench";
    if (holds_data(dir)) return dir;
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

fs::path data_root() {
  fs::path exe = executable_path();
  if (auto root = find_data_root_from(exe.parent_path())) return *root;
  throw std::runtime_error("cannot find the program's data (catalogue/, policies/) next to " +
                           exe.string());
}

}  // namespace brisvane
