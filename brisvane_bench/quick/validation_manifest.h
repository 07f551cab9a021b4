// Validation manifests: how a Quick run is published without its raw
// evidence. The raw run stays private (its logs and command line hold local
// paths and user names); the published directory holds a byte copy of the
// run's upload-safe envelope and a manifest derived from the raw run: the
// raw files' names, sizes and digests, the verifications done on the raw
// bytes, and a few facts. Whoever holds the raw run can re-prove the pair.
//
// No command of the program calls this; the maintainer tool
// validation-manifest does.
#ifndef BRISVANE_QUICK_VALIDATION_MANIFEST_H_
#define BRISVANE_QUICK_VALIDATION_MANIFEST_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brisvane_bench/core/json.h"

namespace brisvane::validation_manifest {

inline constexpr const char* MANIFEST = "validation-manifest.json";
inline constexpr const char* UPLOAD_SAFE = "envelope.upload-safe.json";
inline constexpr const char* SCHEMA = "brisvane.validation-run-manifest";
inline constexpr const char* VERSION = "1.0.0";
inline constexpr const char* NOTE =
    "Derived from a raw sealed run that is kept privately because its files contain local paths. "
    "This is not the raw evidence; the hashes below identify it.";
inline constexpr const char* RAW_LOCATION = "private (not in this repository)";
inline constexpr const char* VERIFIER = "brisvane_bench.evidence";

// The manifest of the raw Quick run |raw_run| (the directory holding
// evidence/ and envelope.upload-safe.json), members in order schema,
// version, derived, note, runId, rawEvidence, uploadSafeEnvelope,
// verification, facts. The privacy scan runs without machine identifiers,
// so the same raw run gives the same manifest on every machine. Reads only.
//
// Throws:
//   SourceError  the run or evidence directory is missing; result.json,
//                plan.json, classification.json or envelope.upload-safe.json
//                is missing or not JSON
//   SourceError, TraceError  the evidence cannot be lifted
//   ValueError   the envelope schema cannot be loaded from the data root
Json build_manifest(const std::filesystem::path& raw_run);

// Creates <out_dir>/<raw run's name>/ when missing and writes the manifest
// there (two-space indentation, non-ASCII escaped, final line feed; an
// existing file is replaced atomically), then copies the raw run's
// envelope.upload-safe.json beside it byte for byte. Returns that
// directory. Throws what build_manifest throws, and FileError when a file
// cannot be written (nothing is written when the manifest cannot be built).
std::filesystem::path write_committed(const std::filesystem::path& raw_run, const std::filesystem::path& out_dir);

// The problems of the committed directory |committed| (empty: consistent),
// in this order, texts fixed:
//   "not a derived validation manifest"
//   "upload-safe envelope differs from the one the manifest recorded"
//   "upload-safe envelope is not schema-valid and privacy-clean"
//   "upload-safe envelope and manifest describe different raw files"
//   "seal not verified"
//   "a recorded verification failed"
//   "derived facts disagree with the upload-safe envelope"
// and, with |raw_run|, "<member> does not match the raw run" for each of
// rawEvidence, uploadSafeEnvelope, verification and facts that differs
// from a manifest built afresh from the raw run (compared as JSON values:
// member order does not matter, numbers compare by value).
//
// Throws, instead of reporting a problem, when something cannot be read:
//   SourceError  the committed directory, its manifest or its envelope is
//                missing or not JSON; "validation-manifest.json lacks
//                <pointer>" for a member the checks need
//   and what build_manifest throws for |raw_run|.
std::vector<std::string> verify_manifest(const std::filesystem::path& committed,
                                         const std::optional<std::filesystem::path>& raw_run = std::nullopt);

}  // namespace brisvane::validation_manifest

#endif  // BRISVANE_QUICK_VALIDATION_MANIFEST_H_
