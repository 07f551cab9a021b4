// Where artifacts and run evidence live, and how one artifact's files are
// laid out under a cache root.
//
// Every function here is pure: the platform, the environment and the home
// directory are arguments, so the roots of all three platforms can be
// computed (and tested) on any host. Windows roots use Windows syntax
// (backslashes) even when computed elsewhere.
//
// Layout under a cache root, {sha} being the pinned SHA-256, {shard} its
// first two characters and {type} the artifact type in lower case:
//
//   verified/{type}/{shard}/{sha}/{filename}        verified artifact file
//   verified/{type}/{shard}/{sha}/acquisition.json  acquisition record
//   partial/{shard}/{sha}.part                      download in progress
//   locks/{shard}/{sha}.lock                        per-artifact lock file
//   extracted/{shard}/{sha}                         extracted runtime tree
//
// Content addressing means one artifact always lands in one place and two
// artifacts never collide.
//
// Thread safety: pure functions.
#ifndef BRISVANE_ARTIFACTS_PATHS_H_
#define BRISVANE_ARTIFACTS_PATHS_H_

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace brisvane::artifacts {

namespace fs = std::filesystem;

using Environment = std::map<std::string, std::string>;

// Maps an operating-system name to "macos", "linux" or "windows",
// case-insensitively: "darwin"/"macos" -> "macos", any name starting with
// "linux" -> "linux", "windows"/"win32"/"cygwin" -> "windows". Anything else
// throws std::invalid_argument "Unsupported platform: {system}".
std::string normalize_platform(std::string_view system);

// The artifact cache root: BRISVANE_BENCH_CACHE verbatim when set and
// non-empty, else
//   macos    {home}/Library/Caches/Brisvane/benchmark-cache
//   linux    {XDG_CACHE_HOME or home/.cache}/brisvane/benchmark-cache
//   windows  {LOCALAPPDATA or home\AppData\Local}\Brisvane\benchmark-cache
// |platform| is normalized first (so it may be an OS name). Empty variables
// count as unset. A default root always ends with the application directory
// and "benchmark-cache"; cache clearing relies on that.
std::string default_cache_root(std::string_view platform, const Environment& env,
                               const std::string& home);

// The run-evidence root: BRISVANE_BENCH_RUNS verbatim when set and
// non-empty, else
//   macos    {home}/Library/Application Support/Brisvane/benchmark-runs
//   linux    {XDG_DATA_HOME or home/.local/share}/brisvane/benchmark-runs
//   windows  {LOCALAPPDATA or home\AppData\Local}\Brisvane\benchmark-runs
std::string default_runs_root(std::string_view platform, const Environment& env,
                              const std::string& home);

// The process environment as a mapping, for the two functions above.
Environment process_environment();

// Throws std::invalid_argument "Not a SHA-256 digest: '{digest}'" unless
// |digest| is exactly 64 characters from 0-9a-f (upper case is refused).
void check_sha256(std::string_view digest);

// The layout paths. Each checks the digest first (check_sha256) and touches
// no file. verified_file_path also applies safe_filename() to |filename|
// (std::invalid_argument on an unsafe name). |type| is lower-cased.
fs::path verified_file_path(const fs::path& root, std::string_view type, std::string_view sha256,
                            const std::string& filename);
fs::path provenance_path(const fs::path& root, std::string_view type, std::string_view sha256);
fs::path partial_path(const fs::path& root, std::string_view sha256);
fs::path lock_path(const fs::path& root, std::string_view sha256);
fs::path extracted_dir(const fs::path& root, std::string_view sha256);

}  // namespace brisvane::artifacts

#endif  // BRISVANE_ARTIFACTS_PATHS_H_
