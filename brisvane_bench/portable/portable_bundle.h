// The portable bundle's integrity: a self-contained folder that carries
// llama.cpp's binaries, the test models, the methodology manifests and the
// program, and proves before every run that none of them was changed.
//
// Bundle layout (paths relative to the bundle root, "/" separators):
//   bundle-manifest.json        every file of the bundle with its SHA-256
//   program/                    the program's executables and the libraries
//                               they need (kind "program-file")
//   llama/                      llama.cpp's binaries and libraries; every
//                               entry below it must be listed
//   models/                     the model files
//   manifests/model-hashes.json the model hash list, beside the methodology
//                               manifests
//   models.local.json           each model class mapped to "models/<file>"
//   catalogue/ schema/ policies/ validation/   the rest of the data root
//   results/                    the methodology's run directories and the
//                               result archives
//
// The digest of a file is core's sha256_file (1 MiB pieces, lower-case hex).
//
// Paths named by a manifest are outside input: one that is not a plain
// relative path inside the bundle ("..", ".", empty components, an absolute
// path, a drive letter, a backslash) is never opened, and neither is a path
// that passes through a symbolic link. Folder walks are iterative and never
// follow symbolic links.
#ifndef BRISVANE_PORTABLE_PORTABLE_BUNDLE_H_
#define BRISVANE_PORTABLE_PORTABLE_BUNDLE_H_

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "brisvane_bench/core/json.h"

namespace brisvane {

inline constexpr const char* BUNDLE_MANIFEST_FILE = "bundle-manifest.json";
inline constexpr const char* BUNDLE_PROGRAM_DIR = "program";
inline constexpr const char* MODEL_HASHES_FILE = "model-hashes.json";

// Kinds of bundle manifest entries.
inline constexpr const char* KIND_LLAMA_BINARY = "llama-binary";  // below llama/
inline constexpr const char* KIND_PROGRAM_FILE = "program-file";  // below program/
inline constexpr const char* KIND_BUNDLE_FILE = "bundle-file";    // everything else

// Model statuses.
inline constexpr const char* MODEL_PASS = "PASS";
inline constexpr const char* MODEL_ABSENT = "ABSENT";
inline constexpr const char* MODEL_HASH_MISMATCH = "HASH_MISMATCH";
inline constexpr const char* MODEL_MANIFEST_INVALID = "MANIFEST_INVALID";

// Whether |path| is a relative "/"-separated path that stays inside the
// folder it is relative to: non-empty components, none of them "." or "..",
// no leading "/", no backslash, no ":" (drive letters, alternate data
// streams) and no NUL. Pure.
bool is_contained_relative_path(std::string_view path);

// Whether |name| is a single plain file name (a contained path of one
// component). Pure.
bool is_plain_file_name(std::string_view name);

// The regular files below |root|/|dir| ("" for the root itself), as paths
// relative to |root| with "/" separators, sorted by character code. Walks
// iteratively; a symbolic link is never followed and never listed.
// Throws std::filesystem::filesystem_error when a folder cannot be read;
// a missing |dir| gives an empty list.
std::vector<std::string> regular_files_below(const std::filesystem::path& root, std::string_view dir = "");

// "PASS" when |path| is a regular file whose SHA-256 equals
// |expected_sha256| compared without regard to case, "ABSENT" when no
// regular file is there, "HASH_MISMATCH" otherwise. Throws FileError when
// the file exists but cannot be read.
std::string model_file_status(const std::filesystem::path& path, std::string_view expected_sha256);

// The integrity failures of the bundle at |root|, empty when it is intact:
//   "bundle manifest unavailable or invalid: {error}" (alone)
//   "bundle manifest contains no llama binaries" (alone)
//   "missing: {path}"   a listed llama/ path that is not a regular file
//                       inside the bundle (refused paths and links too)
//   "SHA-256 mismatch: {path}"
//   "unmanifested llama file: {path}"  anything below llama/ that no entry
//                       names, symbolic links and other non-folders included
// Throws FileError / std::filesystem::filesystem_error when a listed file or
// a folder below llama/ exists but cannot be read.
std::vector<std::string> verify_bundle(const std::filesystem::path& root);

// The manifest of the bundle's current contents: {"schemaVersion": 1,
// "files": [{"path", "sha256", "kind"}]}, every regular file below |root|
// sorted by path, leaving out the root's own bundle-manifest.json. Throws
// FileError / std::filesystem::filesystem_error on a read failure.
Json create_bundle_manifest(const std::filesystem::path& root);

struct ModelCheck {
  std::string filename;
  std::string status;  // a model status
  bool operator==(const ModelCheck&) const = default;
};

// One check per entry of manifests/model-hashes.json, in the list's order;
// the single check ("model-hashes.json", "MANIFEST_INVALID") when the list
// cannot be read, is not JSON or is not shaped {"models": [{"filename":
// text, "sha256": text}]}. A filename that is not a plain file name is
// never opened: its status is "ABSENT". Throws FileError when a model
// exists but cannot be read.
std::vector<ModelCheck> verify_models(const std::filesystem::path& root);

}  // namespace brisvane

#endif  // BRISVANE_PORTABLE_PORTABLE_BUNDLE_H_
