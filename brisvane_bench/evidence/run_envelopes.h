// The envelope files a Quick run writes beside its sealed evidence.
#ifndef BRISVANE_EVIDENCE_RUN_ENVELOPES_H_
#define BRISVANE_EVIDENCE_RUN_ENVELOPES_H_

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brisvane_bench/core/json.h"

namespace brisvane::evidence {

inline constexpr const char* LOCAL_ENVELOPE_FILE = "envelope.local.json";
inline constexpr const char* UPLOAD_SAFE_ENVELOPE_FILE = "envelope.upload-safe.json";
inline constexpr const char* REFUSAL_FILE = "upload-safe.refused.json";

// What the envelope step hands back to the Quick run's outcome.
struct RunEnvelopes {
  std::filesystem::path local_path;
  Json envelope_local;
  // Exactly one of the two paths is set.
  std::optional<std::filesystem::path> upload_safe_path;
  std::optional<std::filesystem::path> refusal_path;
  std::optional<Json> envelope_upload_safe;  // absent on refusal
  std::optional<Json> privacy_findings;      // the findings array on refusal

  bool refused() const { return refusal_path.has_value(); }
};

// Lifts <run_dir>/evidence (which must be sealed already) and writes, beside
// it, envelope.local.json and then either envelope.upload-safe.json or, when
// the privacy check refuses, upload-safe.refused.json ({"refused": true,
// "findings": [...]}). Files are created exclusively: an existing one is an
// error and is never overwritten. |known_identifiers| defaults to this
// machine's user and host names.
//
// A privacy refusal is an ordinary result. Anything else (the evidence is
// rejected by the adapter, a file exists already) throws: SourceError,
// TraceError or FileError.
RunEnvelopes write_run_envelopes(const std::filesystem::path& run_dir,
                                 const std::optional<std::vector<std::string>>& known_identifiers = std::nullopt);

}  // namespace brisvane::evidence

#endif  // BRISVANE_EVIDENCE_RUN_ENVELOPES_H_
