/*
 * Gives read-only access to a run directory. The constructor canonicalizes the root once, and
 * every name-based call goes through resolve. resolve joins the name under that root, follows
 * links where it can, and rejects any result whose relative path is empty, absolute or starts with
 * "..". read_bytes caches contents by name, and describe hashes cached bytes when they exist so a
 * digest matches what was parsed; otherwise it streams the file. parse_source_json is also used by
 * Tracer::document, so JSON failures read the same from either route.
 */
#include "brisvane_bench/evidence/source.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/text.h"

namespace brisvane::evidence {
namespace {

bool is_regular(const fs::path& p) {
  std::error_code ec;
  // The error_code overload reports any failure as false instead of throwing.
  return fs::is_regular_file(p, ec);
}

// Hashes a file in pieces (opened read-only); false when it cannot be opened
// or read.
bool hash_stream(const fs::path& p, SourceFile* out) {
  try {
    const FileDigest digest = sha256_file(p);
    out->sha256 = digest.sha256;
    out->size_bytes = digest.size;
    return true;
  } catch (const FileError&) {
    // Read failures are folded into false so callers can throw their own SourceError message.
    return false;
  }
}

}  // namespace

ReadOnlyRunDirectory::ReadOnlyRunDirectory(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  // A path that cannot be canonicalized and a path that is not a directory both give this message,
  // showing the path as the caller gave it.
  if (ec || !fs::is_directory(resolved, ec)) {
    throw SourceError("Run directory not found: " + path.string());
  }
  path_ = resolved;
}

fs::path ReadOnlyRunDirectory::resolve(const std::string& name) const {
  std::error_code ec;
  fs::path joined = path_ / fs::path(name);
  // weakly_canonical follows links for the part that exists, so a link inside the run pointing
  // outside resolves to its target and is rejected below.
  fs::path resolved = fs::weakly_canonical(joined, ec);
  // The fallback is purely lexical and does not follow links.
  if (ec) resolved = joined.lexically_normal();
  const fs::path relative = resolved.lexically_relative(path_);
  // For example, "a/../../etc" under /run resolves to /etc, whose relative path is "../etc", so it
  // is rejected; lexically_relative returns an empty path when no relative path exists.
  const bool inside = !relative.empty() && !relative.is_absolute() &&
                      (relative.begin() == relative.end() || *relative.begin() != "..");
  if (!inside) throw SourceError("Path escapes run directory: " + name);
  return resolved;
}

bool ReadOnlyRunDirectory::exists(const std::string& name) const { return is_regular(resolve(name)); }

const std::string& ReadOnlyRunDirectory::read_bytes(const std::string& name) {
  auto cached = bytes_.find(name);
  // The cache is keyed by the name as given, so "a.json" and "./a.json" are read and cached
  // separately.
  if (cached != bytes_.end()) return cached->second;
  const fs::path p = resolve(name);
  if (!is_regular(p)) throw SourceError("Missing source file: " + name);
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) throw SourceError("Missing source file: " + name);
  // Returns a reference into bytes_; std::map references stay valid as later entries are added.
  return bytes_.emplace(name, std::move(bytes)).first->second;
}

Json parse_source_json(const std::string& name, std::string_view bytes) {
  try {
    return parse_json(bytes);
  } catch (const JsonError& e) {
    // Non-finite constants and numbers get messages without the file name; every other parse error
    // is prefixed with it.
    switch (e.kind()) {
      case JsonError::Kind::kNonFiniteConstant:
        throw SourceError("Non-finite JSON constant in source evidence: " + e.constant());
      case JsonError::Kind::kNonFiniteNumber:
        throw SourceError("Non-finite number in source evidence");
      default:
        throw SourceError(name + " is not valid UTF-8 JSON: " + e.what());
    }
  }
}

Json ReadOnlyRunDirectory::load_json(const std::string& name) {
  return parse_source_json(name, read_bytes(name));
}

std::vector<std::string> ReadOnlyRunDirectory::file_names() const {
  std::vector<std::string> names;
  std::error_code ec;
  // An iteration error ends the listing early and returns only the names collected so far, without
  // throwing.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec)) names.push_back(it->path().lexically_relative(path_).generic_string());
  }
  std::sort(names.begin(), names.end(), path_components_less);
  return names;
}

SourceFile ReadOnlyRunDirectory::describe(const std::string& name) const {
  SourceFile out{name, "", 0};
  // A cached name is hashed from memory without being resolved again.
  auto cached = bytes_.find(name);
  if (cached != bytes_.end()) {
    out.sha256 = sha256_hex(cached->second);
    out.size_bytes = cached->second.size();
    return out;
  }
  const fs::path p = resolve(name);
  // Reports a non-regular file and an unreadable file with the same message.
  if (!is_regular(p) || !hash_stream(p, &out)) throw SourceError("Missing source file: " + name);
  return out;
}

std::string sha256_of_file(const fs::path& path) {
  SourceFile out;
  // Has no directory guard: |path| is used as given.
  if (!is_regular(path) || !hash_stream(path, &out)) {
    throw SourceError("Missing source file: " + path.string());
  }
  return out.sha256;
}

}  // namespace brisvane::evidence
