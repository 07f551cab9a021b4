// The run-time seal of an evidence directory: artifact-hashes.json, written
// last, maps every other regular file below the directory to its SHA-256.
// Writing it (the Quick run) and checking it (the evidence reader) share the
// file name and the order of its members here.
#ifndef BRISVANE_EVIDENCE_SEAL_H_
#define BRISVANE_EVIDENCE_SEAL_H_

#include <filesystem>
#include <string_view>

#include "brisvane_bench/core/json.h"

namespace brisvane::evidence {

class ReadOnlyRunDirectory;

// The name of the seal written last into a sealed directory.
inline constexpr const char* SEAL_FILE = "artifact-hashes.json";

// The order of the seal's members: "/"-separated relative paths compared
// component by component by character code, without regard to case on
// Windows, where the file system does not tell case apart either.
bool seal_order_less(std::string_view a, std::string_view b);

// Writes <dir>/artifact-hashes.json: every regular file below |dir| (the
// seal itself excepted) by its "/"-separated relative path, in seal order,
// mapped to the SHA-256 of its bytes. The file is created exclusively, two
// spaces indented, non-ASCII as is, native line ends. Returns the mapping
// written. Throws std::invalid_argument "Evidence directory is already
// sealed" when the seal exists, and FileError when a file cannot be read or
// written.
Json seal_directory(const std::filesystem::path& dir);

// Checks the run-time seal and returns the seal object:
//   {"kind": "artifact-hashes", "file": "artifact-hashes.json",
//    "status": "VERIFIED" | "MISMATCH", "mismatched": [...], "missing": [...],
//    "unsealed": [...]}
// or only kind, file and status "MISSING" when there is no seal file.
// Throws SourceError when the seal file is not a JSON object.
Json verify_seal(ReadOnlyRunDirectory& run);

}  // namespace brisvane::evidence

#endif  // BRISVANE_EVIDENCE_SEAL_H_
