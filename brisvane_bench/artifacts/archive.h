// Safe extraction of runtime archives and the contents digest of a tree.
//
// A runtime archive's own SHA-256 proves the download; the contents digest
// proves what is on disk each time the runtime is run, so a later edit to an
// extracted library is detected rather than trusted. It covers every regular
// file (path, SHA-256, size, executable bit) and every symbolic link (path,
// stored target) below a directory; directories are implied by paths.
//
// Extraction refuses anything that could write outside its directory or that
// a case-insensitive file system could not hold: absolute paths, ".."
// components, drive letters, backslashes, names equal under full Unicode case
// folding, hard links, devices, FIFOs, symbolic links that leave their own
// directory, symbolic links in zips, and archives over the member or size
// caps. Everything is written into a fresh staging directory that becomes the
// final directory only after its digest matches the pin.
//
// Failures: UnsafeArchive and ContentsMismatch (artifacts/errors.h, no
// artifact id; the store adds its own context), ArchiveReadError for bytes
// that are not a readable archive, FileError or std::filesystem errors from
// the file system. Whatever fails, no staging directory is left behind.
// Names and link targets appear in messages as quote_literal() writes them.
//
// Thread safety: the functions share no state; two extractions into the same
// final directory must be serialised by the caller (the store's lock).
#ifndef BRISVANE_ARTIFACTS_ARCHIVE_H_
#define BRISVANE_ARTIFACTS_ARCHIVE_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brisvane_bench/core/json.h"

namespace brisvane::artifacts {

namespace fs = std::filesystem;

// At most this many members (directories, files and links all count).
inline constexpr size_t kArchiveMaxMembers = 5000;
// At most this many bytes of regular-file content, by declared sizes.
inline constexpr uint64_t kArchiveMaxContentBytes = 4294967296ULL;  // 4 GiB

// The archive bytes could not be read as the named format (damaged, truncated
// or another kind of file). Not an artifact error: a pinned, hash-verified
// archive is never damaged.
class ArchiveReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ManifestFile {
  std::string path;  // relative, components joined by "/"
  std::string sha256;
  uint64_t size_bytes = 0;
  std::optional<bool> executable;  // owner-execute bit; nullopt on Windows
};

struct ManifestSymlink {
  std::string path;
  std::string target;  // as stored in the link
};

// Both lists in path order, compared component by component.
struct ContentsManifest {
  std::vector<ManifestFile> files;
  std::vector<ManifestSymlink> symlinks;
  std::string digest;  // always the full digest

  // {"files": [{path, sha256, sizeBytes, executable}], "symlinks":
  // [{path, target}], "digest": ...}
  Json to_json() const;
};

// The manifest of the tree below |directory|. Symbolic links are recorded,
// never followed; entries other than files and links are ignored. Files are
// hashed in 1 MiB pieces.
ContentsManifest contents_manifest(const fs::path& directory);

// The digest over the lines "F\t{path}\t{sha256}\t{size}\t{x|-}" and
// "L\t{path}\t{target}", sorted by code point and joined by "\n".
std::string contents_digest_full(const ContentsManifest& manifest);
// As above without the executable field, for runtimes whose executable bits
// cannot be relied on.
std::string contents_digest_portable(const ContentsManifest& manifest);
inline std::string contents_digest(const ContentsManifest& manifest, bool portable) {
  return portable ? contents_digest_portable(manifest) : contents_digest_full(manifest);
}

// Extracts |archive| ("tar.gz" or "zip" per |archive_format|) into the
// staging sibling "<final_dir>.staging-<pid>" (replacing a leftover of that
// name), checks the tree's digest of the requested kind against
// |expected_digest|, then replaces |final_dir| with it. Returns the manifest.
// Fails with UnsafeArchive ("Unsupported archive format: ..." and the member
// rules) or ContentsMismatch; |final_dir| is untouched unless it was being
// replaced.
ContentsManifest extract_verified(const fs::path& archive, const std::string& archive_format,
                                  const fs::path& final_dir, const std::string& expected_digest,
                                  bool portable = false);

// The manifest of an existing tree whose digest must equal |expected_digest|,
// else ContentsMismatch "Extracted runtime changed since it was verified".
ContentsManifest verify_extracted(const fs::path& directory, const std::string& expected_digest,
                                  bool portable = false);

// The manifest of the tree that extracting |archive| would write, read from
// the archive's listing and member bytes under the same rules as extraction
// (and so failing as extraction would), without writing anything. Serves as
// the expected contents when no digest is pinned: the archive itself is
// pinned by size and SHA-256, and the tree is a function of its bytes.
ContentsManifest archive_contents_manifest(const fs::path& archive, const std::string& archive_format);

// Authoring aid: the manifest (and so the digest to pin) of archive bytes.
// Writes them to "<scratch>/archive.<format>", extracts into "<scratch>/out"
// (which must not exist yet) and returns the manifest of "out". The format is
// read as tar.gz when it is "tar.gz", as zip otherwise.
ContentsManifest manifest_from_archive_bytes(std::string_view data, const std::string& archive_format,
                                             const fs::path& scratch);

// The building blocks, for callers that manage their own directories.
// REQUIRES: |destination| exists and is empty.
void extract_tar_gz(const fs::path& archive, const fs::path& destination);
void extract_zip(const fs::path& archive, const fs::path& destination);

// Checks a raw member name and returns it normalized: repeated slashes, "."
// components and a trailing slash dropped. Fails with UnsafeArchive "Unsafe
// archive member name: ..." (empty, backslash, NUL, not UTF-8) or "Unsafe
// archive member path: ..." (absolute, colon in the first component, "..").
// May return "" for names such as "." or "./".
std::string normalize_member_name(std::string_view raw);

// Every member is registered before anything of it is written: names are
// unique under full Unicode case folding, and the count and declared content
// size stay within the caps.
class MemberRegistry {
 public:
  // |name| is the normalized name, with a trailing "/" for a directory;
  // |size| the declared content size (0 for directories and links).
  void add(const std::string& name, uint64_t size);

 private:
  std::set<std::string> folded_;
  uint64_t total_bytes_ = 0;
};

// Full Unicode case folding of UTF-8 text ("Straße" -> "strasse").
// REQUIRES: |text| is valid UTF-8.
std::string case_fold(std::string_view text);

}  // namespace brisvane::artifacts

#endif  // BRISVANE_ARTIFACTS_ARCHIVE_H_
