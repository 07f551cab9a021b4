/*
 * Writes and checks the run-time seal. seal_directory walks the directory and keeps regular files,
 * testing the link itself so that symbolic links are not followed. It sorts them by
 * seal_order_less and writes a JSON object of name to SHA-256 as the seal file. verify_seal reads
 * that object through a ReadOnlyRunDirectory and sorts problems into three lists: sealed names no
 * longer present, sealed names whose digest differs or is not a string, and present files the seal
 * does not list.
 */
#include "brisvane_bench/evidence/seal.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/text.h"
#include "brisvane_bench/evidence/source.h"

namespace brisvane::evidence {

namespace fs = std::filesystem;

bool seal_order_less(std::string_view a, std::string_view b) {
#ifdef _WIN32
  // Lower-cases a copy byte by byte with std::tolower before comparing, so "A/b" and "a/B" order
  // as equal on Windows.
  auto folded = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  return path_components_less(folded(a), folded(b));
#else
  return path_components_less(a, b);
#endif
}

Json seal_directory(const fs::path& dir) {
  const fs::path seal = dir / SEAL_FILE;
  // Tested with symlink_status so that even a dangling link under the seal's name counts as an
  // existing seal.
  if (fs::exists(fs::symlink_status(seal))) {
    throw std::invalid_argument("Evidence directory is already sealed");
  }
  std::vector<std::string> names;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    // The seal does not exist yet during this walk, so it is never among the hashed names.
    if (fs::is_regular_file(it->symlink_status())) {
      names.push_back(it->path().lexically_relative(dir).generic_string());
    }
  }
  std::sort(names.begin(), names.end(), seal_order_less);
  Json mapping = Json::object();
  // The mapping's keys come from names already sorted in seal order.
  for (const std::string& name : names) mapping[name] = sha256_file(dir / fs::path(name)).sha256;
  write_exclusive(seal, write_json(mapping, pretty_style(false, true)));
  return mapping;
}

Json verify_seal(ReadOnlyRunDirectory& run) {
  Json seal = Json::object();
  seal["kind"] = "artifact-hashes";
  seal["file"] = SEAL_FILE;
  if (!run.exists(SEAL_FILE)) {
    seal["status"] = "MISSING";
    return seal;
  }
  const Json sealed = run.load_json(SEAL_FILE);
  if (!sealed.is_object()) throw SourceError("Malformed seal: " + std::string(SEAL_FILE));

  std::vector<std::string> names;
  for (const auto& item : sealed.items()) names.push_back(item.key());
  // Sorted by plain string order, so the mismatched and missing lists come out in that order too.
  std::sort(names.begin(), names.end());
  Json mismatched = Json::array(), missing = Json::array(), unsealed = Json::array();
  for (const auto& name : names) {
    if (!run.exists(name)) {
      missing.push_back(name);
      continue;
    }
    const Json& digest = sealed.at(name);
    // A non-string digest counts as mismatched rather than throwing.
    if (!digest.is_string() || run.describe(name).sha256 != digest.get_ref<const std::string&>()) {
      mismatched.push_back(name);
    }
  }
  // file_names includes the seal itself, so it is skipped here.
  for (const auto& name : run.file_names()) {
    if (name != SEAL_FILE && !sealed.contains(name)) unsealed.push_back(name);
  }
  // Re-sorted by plain string order to match the other two lists, replacing the component order
  // file_names returned.
  std::sort(unsealed.begin(), unsealed.end());
  const bool clean = mismatched.empty() && missing.empty() && unsealed.empty();
  seal["status"] = clean ? "VERIFIED" : "MISMATCH";
  seal["mismatched"] = std::move(mismatched);
  seal["missing"] = std::move(missing);
  seal["unsealed"] = std::move(unsealed);
  return seal;
}

}  // namespace brisvane::evidence
