// Read-only access to a stored run directory.
//
// Adapters read evidence only through ReadOnlyRunDirectory. It opens files
// for reading and nothing else: no operation creates, renames, modifies,
// touches or removes anything, so lifting works on a read-only file system
// and leaves every byte of the run as it was.
//
// Every failure is a SourceError (a ValueError) whose message is safe to
// show.
#ifndef BRISVANE_EVIDENCE_SOURCE_H_
#define BRISVANE_EVIDENCE_SOURCE_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/evidence/seal.h"

namespace brisvane::evidence {

namespace fs = std::filesystem;

// One file of a run, described by what was (or would be) read.
struct SourceFile {
  std::string name;        // POSIX path relative to the run directory
  std::string sha256;      // 64 lower-case hex digits
  uint64_t size_bytes = 0;
};

// A run directory opened for reading. Not thread-safe (it caches).
class ReadOnlyRunDirectory {
 public:
  // Resolves |path| (symbolic links followed). Throws SourceError
  // "Run directory not found: <path as given>" if it is not a directory.
  explicit ReadOnlyRunDirectory(const fs::path& path);

  // The resolved absolute path.
  const fs::path& path() const { return path_; }

  // Whether |name| resolves to a regular file. Throws SourceError
  // "Path escapes run directory: <name>" for a name (absolute, climbing
  // with "..", or through a symbolic link) that leaves the directory.
  bool exists(const std::string& name) const;

  // The file's bytes, read once and cached by name. Throws SourceError
  // "Missing source file: <name>" when it is not a regular file.
  const std::string& read_bytes(const std::string& name);

  // The bytes parsed strictly as UTF-8 JSON. Throws SourceError:
  //   "Non-finite JSON constant in source evidence: <NaN|Infinity|-Infinity>"
  //   "Non-finite number in source evidence"
  //   "<name> is not valid UTF-8 JSON: <parser's description>"
  Json load_json(const std::string& name);

  // Every regular file below the directory as a relative POSIX path, sorted
  // component by component by code point.
  std::vector<std::string> file_names() const;

  // Size and SHA-256 of |name|: of the cached bytes when the file was read
  // (so the description matches what was parsed), else streamed in
  // pieces. Throws SourceError "Missing source file: <name>".
  SourceFile describe(const std::string& name) const;

 private:
  fs::path resolve(const std::string& name) const;

  fs::path path_;
  std::map<std::string, std::string> bytes_;
};

// SHA-256 (lower-case hex) of a file outside any run directory, streamed
// read-only in pieces. Throws SourceError "Missing source file: <path>"
// when it cannot be read.
std::string sha256_of_file(const fs::path& path);

// Parses |bytes| strictly, phrasing failures as load_json does for |name|.
Json parse_source_json(const std::string& name, std::string_view bytes);

}  // namespace brisvane::evidence

#endif  // BRISVANE_EVIDENCE_SOURCE_H_
