#include "brisvane_bench/portable/portable_bundle.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/platform.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLlamaPrefix = "llama/";
constexpr std::string_view kProgramPrefix = "program/";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

struct WalkEntry {
  std::string path;  // relative to the root, "/" separators
  bool regular = false;
};

// Everything below |root|/|dir| that is not a folder, sorted by path. An
// explicit stack instead of recursion: the depth of a folder tree is not
// ours to bound. Links are reported as entries, never entered.
std::vector<WalkEntry> walk(const fs::path& root, std::string_view dir) {
  std::vector<WalkEntry> found;
  const fs::path start = dir.empty() ? root : root / platform::path_from_utf8(dir);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(start, ec))) return found;
  std::vector<std::pair<fs::path, std::string>> pending = {{start, std::string(dir)}};
  while (!pending.empty()) {
    auto [folder, relative] = std::move(pending.back());
    pending.pop_back();
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
      std::string name = platform::path_to_utf8(entry.path().filename());
      std::string path = relative.empty() ? name : relative + "/" + name;
      fs::file_status st = entry.symlink_status();
      if (fs::is_directory(st)) {
        pending.emplace_back(entry.path(), std::move(path));
      } else {
        found.push_back({std::move(path), fs::is_regular_file(st)});
      }
    }
  }
  std::sort(found.begin(), found.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.path < b.path; });
  return found;
}

// The file a manifest path names, when it is a regular file reached through
// real folders of the bundle only; nothing otherwise. A path that could
// leave the bundle is refused before anything is looked at.
std::optional<fs::path> contained_regular_file(const fs::path& root, std::string_view relative) {
  if (!is_contained_relative_path(relative)) return std::nullopt;
  fs::path current = root;
  size_t start = 0;
  for (;;) {
    size_t slash = relative.find('/', start);
    bool last = slash == std::string_view::npos;
    current /= platform::path_from_utf8(relative.substr(start, last ? std::string_view::npos : slash - start));
    std::error_code ec;
    fs::file_status st = fs::symlink_status(current, ec);
    if (last) return fs::is_regular_file(st) ? std::optional<fs::path>(current) : std::nullopt;
    if (!fs::is_directory(st)) return std::nullopt;
    start = slash + 1;
  }
}

std::string kind_of(std::string_view path) {
  if (starts_with(path, kLlamaPrefix)) return KIND_LLAMA_BINARY;
  if (starts_with(path, kProgramPrefix)) return KIND_PROGRAM_FILE;
  return KIND_BUNDLE_FILE;
}

// The entries of a bundle manifest, or ValueError naming what is wrong.
std::vector<std::pair<std::string, std::string>> manifest_entries(const Json& manifest) {
  if (!manifest.is_object()) throw ValueError("the manifest is not a JSON object");
  const Json& files = member_or_null(manifest, "files");
  if (!files.is_array()) throw ValueError("files must be a list");
  std::vector<std::pair<std::string, std::string>> entries;
  for (size_t i = 0; i < files.size(); ++i) {
    const Json& f = files[i];
    const Json& path = member_or_null(f, "path");
    const Json& digest = member_or_null(f, "sha256");
    if (!path.is_string() || !digest.is_string()) {
      throw ValueError("files[" + std::to_string(i) + "] needs a path and a sha256 text");
    }
    entries.emplace_back(path.get<std::string>(), digest.get<std::string>());
  }
  return entries;
}

}  // namespace

bool is_contained_relative_path(std::string_view path) {
  if (path.empty()) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    // Windows drops trailing dots and spaces from a name (".. " is ".."),
    // reads "\" as a separator and ":" as a drive or a stream.
    if (part.back() == '.' || part.back() == ' ') return false;
    if (part.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_plain_file_name(std::string_view name) {
  return is_contained_relative_path(name) && name.find('/') == std::string_view::npos;
}

std::vector<std::string> regular_files_below(const fs::path& root, std::string_view dir) {
  std::vector<std::string> files;
  for (WalkEntry& e : walk(root, dir)) {
    if (e.regular) files.push_back(std::move(e.path));
  }
  return files;
}

std::string model_file_status(const fs::path& path, std::string_view expected_sha256) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec))) return MODEL_ABSENT;
  return equal_ignoring_case(sha256_file(path).sha256, expected_sha256) ? MODEL_PASS : MODEL_HASH_MISMATCH;
}

std::vector<std::string> verify_bundle(const fs::path& root) {
  std::vector<std::pair<std::string, std::string>> entries;
  try {
    entries = manifest_entries(parse_json(read_file(root / BUNDLE_MANIFEST_FILE)));
  } catch (const std::exception& e) {
    return {std::string("bundle manifest unavailable or invalid: ") + e.what()};
  }

  std::vector<std::string> failures;
  std::set<std::string> listed;
  for (const auto& [path, digest] : entries) {
    if (!starts_with(path, kLlamaPrefix)) continue;
    listed.insert(path);
    std::optional<fs::path> file = contained_regular_file(root, path);
    if (!file) {
      failures.push_back("missing: " + path);
    } else if (sha256_file_no_follow(*file).sha256 != digest) {
      failures.push_back("SHA-256 mismatch: " + path);
    }
  }
  if (listed.empty()) return {"bundle manifest contains no llama binaries"};

  // A link or any other non-folder below llama/ counts as a file the
  // manifest must name: a planted link to a library elsewhere would
  // otherwise be loaded by llama-bench unchecked.
  for (const WalkEntry& e : walk(root, "llama")) {
    if (!listed.count(e.path)) failures.push_back("unmanifested llama file: " + e.path);
  }
  return failures;
}

Json create_bundle_manifest(const fs::path& root) {
  Json files = Json::array();
  for (const std::string& path : regular_files_below(root)) {
    if (path == BUNDLE_MANIFEST_FILE) continue;
    Json entry = Json::object();
    entry["path"] = path;
    entry["sha256"] = sha256_file_no_follow(root / platform::path_from_utf8(path)).sha256;
    entry["kind"] = kind_of(path);
    files.push_back(std::move(entry));
  }
  Json manifest = Json::object();
  manifest["schemaVersion"] = 1;
  manifest["files"] = std::move(files);
  return manifest;
}

std::vector<ModelCheck> verify_models(const fs::path& root) {
  const std::vector<ModelCheck> invalid = {{MODEL_HASHES_FILE, MODEL_MANIFEST_INVALID}};
  Json doc;
  try {
    doc = parse_json(read_file(root / "manifests" / MODEL_HASHES_FILE));
  } catch (const std::exception&) {
    return invalid;
  }
  const Json& models = member_or_null(doc, "models");
  if (!doc.is_object() || !models.is_array()) return invalid;
  std::vector<std::pair<std::string, std::string>> expected;
  for (const Json& m : models) {
    const Json& name = member_or_null(m, "filename");
    const Json& digest = member_or_null(m, "sha256");
    if (!name.is_string() || !digest.is_string()) return invalid;
    expected.emplace_back(name.get<std::string>(), digest.get<std::string>());
  }

  std::vector<ModelCheck> checks;
  for (const auto& [name, digest] : expected) {
    // A name that is not a plain file name could point anywhere: it is
    // never opened, and no model is there for the bundle.
    std::string status = is_plain_file_name(name)
                             ? model_file_status(root / "models" / platform::path_from_utf8(name), digest)
                             : std::string(MODEL_ABSENT);
    checks.push_back({name, std::move(status)});
  }
  return checks;
}

}  // namespace brisvane
