/*
 * Builds a run's envelopes by lifting the evidence directory once and writing the local envelope
 * before the privacy check runs. As a result the local file exists whether or not the upload-safe
 * step succeeds. A privacy refusal is turned into a refusal record and a returned result rather
 * than an exception, so exactly one of the upload-safe file and the refusal file is written.
 */
#include "brisvane_bench/evidence/run_envelopes.h"

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/evidence/adapters/quick.h"
#include "brisvane_bench/evidence/privacy.h"

namespace brisvane::evidence {

RunEnvelopes write_run_envelopes(const std::filesystem::path& run_dir,
                                 const std::optional<std::vector<std::string>>& known_identifiers) {
  RunEnvelopes out;
  out.envelope_local = quick::lift(run_dir / "evidence");
  out.local_path = run_dir / LOCAL_ENVELOPE_FILE;
  write_exclusive(out.local_path, write_pretty(out.envelope_local));
  try {
    Json safe = to_upload_safe(out.envelope_local, known_identifiers);
    const auto path = run_dir / UPLOAD_SAFE_ENVELOPE_FILE;
    write_exclusive(path, write_pretty(safe));
    out.upload_safe_path = path;
    out.envelope_upload_safe = std::move(safe);
  } catch (const PrivacyError& refusal) {
    Json record = Json::object();
    record["refused"] = true;
    record["findings"] = refusal.findings();
    const auto path = run_dir / REFUSAL_FILE;
    write_exclusive(path, write_pretty(record));
    out.refusal_path = path;
    out.privacy_findings = refusal.findings();
  }
  return out;
}

}  // namespace brisvane::evidence
