/*
 * Computes where the benchmark keeps its artifact cache and its run evidence on each supported
 * platform, and where one artifact's files sit under a cache root. The root functions read only
 * the environment map and home directory passed in; process_environment() is what turns the real
 * environ into such a map. Each layout builder checks the digest with check_sha256 before shard()
 * slices it, then forms a content-addressed path without touching the filesystem.
 */
#include "brisvane_bench/artifacts/paths.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "brisvane_bench/artifacts/catalogue.h"

extern char** environ;

namespace brisvane::artifacts {
namespace {

// Each byte is converted through unsigned char, so bytes above 127 never reach std::tolower as
// negative values.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A missing name and a name set to the empty string both come back empty, which is how callers
// come to treat empty variables as unset.
std::string env_value(const Environment& env, const std::string& name) {
  auto it = env.find(name);
  return it == env.end() ? std::string() : it->second;
}

// Joins path pieces in the target platform's syntax, without doubling a
// separator that the base already ends with.
std::string join(const std::string& platform, std::string base, std::initializer_list<const char*> parts) {
  // On Windows a trailing '/' also counts as a separator, so a base of "home/" gains "AppData"
  // with no backslash between. An empty base gets no leading separator: join("linux", "", {"a"})
  // is "a". Example: join("linux", "/h", {".local", "share"}) gives "/h/.local/share".
  const char sep = platform == "windows" ? '\\' : '/';
  for (const char* part : parts) {
    bool ends_with_sep = !base.empty() && (base.back() == sep || (sep == '\\' && base.back() == '/'));
    if (!base.empty() && !ends_with_sep) base += sep;
    base += part;
  }
  return base;
}

// {override} or {base}/{app}/{leaf}, with {base} the first non-empty of
// |base_variable| or the home-relative default.
std::string root(std::string_view system, const Environment& env, const std::string& home,
                 const char* override_variable, const char* leaf, const char* xdg_variable,
                 std::initializer_list<const char*> xdg_default, const char* mac_dir) {
  // Normalizing first means an unsupported platform throws even when the override variable is set.
  // A platform that is neither macos nor linux below can only be windows, since normalize_platform
  // throws for everything else.
  std::string platform = normalize_platform(system);
  std::string given = env_value(env, override_variable);
  if (!given.empty()) return given;
  if (platform == "macos") return join(platform, home, {"Library", mac_dir, "Brisvane", leaf});
  if (platform == "linux") {
    std::string base = env_value(env, xdg_variable);
    if (base.empty()) base = join(platform, home, xdg_default);
    return join(platform, base, {"brisvane", leaf});
  }
  std::string base = env_value(env, "LOCALAPPDATA");
  if (base.empty()) base = join(platform, home, {"AppData", "Local"});
  return join(platform, base, {"Brisvane", leaf});
}

// Only reached after check_sha256 has accepted a 64-character hex digest, so both characters exist
// and entries spread over at most 256 subdirectories.
std::string shard(std::string_view sha256) { return std::string(sha256.substr(0, 2)); }

}  // namespace

std::string normalize_platform(std::string_view system) {
  std::string name = lower(system);
  if (name == "darwin" || name == "macos") return "macos";
  // rfind at position 0 is a prefix test, so "Linux" and "linux-gnu" both map to "linux". An empty
  // name matches no branch and throws.
  if (name.rfind("linux", 0) == 0) return "linux";
  if (name == "windows" || name == "win32" || name == "cygwin") return "windows";
  throw std::invalid_argument("Unsupported platform: " + std::string(system));
}

std::string default_cache_root(std::string_view platform, const Environment& env, const std::string& home) {
  return root(platform, env, home, "BRISVANE_BENCH_CACHE", "benchmark-cache", "XDG_CACHE_HOME", {".cache"},
              "Caches");
}

std::string default_runs_root(std::string_view platform, const Environment& env, const std::string& home) {
  return root(platform, env, home, "BRISVANE_BENCH_RUNS", "benchmark-runs", "XDG_DATA_HOME",
              {".local", "share"}, "Application Support");
}

Environment process_environment() {
  Environment env;
  // A null environ yields an empty map. Entries without '=' are skipped, a value keeps any later
  // '=' characters, and emplace keeps the first of two entries with the same name.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    env.emplace(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return env;
}

void check_sha256(std::string_view digest) {
  // The length test runs first, so the character scan only sees 64-character input.
  bool ok = digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
            });
  if (!ok) throw std::invalid_argument("Not a SHA-256 digest: " + quote_literal(digest));
}

fs::path verified_file_path(const fs::path& root, std::string_view type, std::string_view sha256,
                            const std::string& filename) {
  check_sha256(sha256);
  // Lower-casing the type makes "RUNTIME" and "runtime" share one directory; the file and
  // provenance_path's acquisition.json sit side by side in the same {sha} directory.
  return root / "verified" / lower(type) / shard(sha256) / std::string(sha256) / safe_filename(filename);
}

fs::path provenance_path(const fs::path& root, std::string_view type, std::string_view sha256) {
  check_sha256(sha256);
  return root / "verified" / lower(type) / shard(sha256) / std::string(sha256) / "acquisition.json";
}

fs::path partial_path(const fs::path& root, std::string_view sha256) {
  check_sha256(sha256);
  // partial, locks and extracted are keyed by digest alone, not type, so one set of bytes has one
  // partial file and one lock whatever entry names it.
  return root / "partial" / shard(sha256) / (std::string(sha256) + ".part");
}

fs::path lock_path(const fs::path& root, std::string_view sha256) {
  check_sha256(sha256);
  return root / "locks" / shard(sha256) / (std::string(sha256) + ".lock");
}

fs::path extracted_dir(const fs::path& root, std::string_view sha256) {
  check_sha256(sha256);
  return root / "extracted" / shard(sha256) / std::string(sha256);
}

}  // namespace brisvane::artifacts
