/*
 * Builds the dependencies of a real Quick run: an ArtifactStore on the cache root, the hardware
 * probe, one shared clock, a progress receiver and an envelope writer. The store and the QuickDeps
 * are returned together so the store outlives the raw pointer QuickDeps keeps to it.
 */
#include "brisvane_bench/quick/default_deps.h"

#include "brisvane_bench/evidence/run_envelopes.h"
#include "brisvane_bench/quick/interrupt.h"
#include "brisvane_bench/system/probe.h"

namespace brisvane {

DefaultDeps default_deps(const std::filesystem::path& cache_root,
                         const artifacts::Catalogue& catalogue, bool offline,
                         std::function<void(const Json& event)> progress) {
  std::filesystem::create_directories(cache_root);
  // A null receiver becomes one that drops events, so the download callback can call it
  // unconditionally.
  if (!progress) progress = [](const Json&) {};

  // One clock for the run's times and the store's verification stamps.
  const Clock clock = [] { return std::chrono::system_clock::now(); };

  artifacts::StoreOptions options;
  options.offline = offline;
  options.clock = clock;
  // Forwards each store report as a progress event, then calls interruption_point, which may throw
  // InterruptRequested from inside the store's callback.
  options.on_download_progress = [progress](const std::string& id, int64_t done, int64_t total) {
    Json event = Json::object();
    event["event"] = "progress";
    event["stage"] = "downloading";
    event["artifactId"] = id;
    event["doneBytes"] = done;
    event["totalBytes"] = total;
    progress(event);
    // A terminal interrupt stops a download at its next report; the partial
    // file is kept for the next run to resume.
    interruption_point();
  };

  DefaultDeps out;
  out.store = std::make_unique<artifacts::ArtifactStore>(cache_root, catalogue, options);
  // Points into out.store; valid only while the returned DefaultDeps keeps its store.
  out.deps.artifacts = out.store.get();
  out.deps.probe = [] { return probe_hardware(); };
  out.deps.disk_root = cache_root;
  out.deps.clock = clock;
  out.deps.progress = std::move(progress);
  // Copies write_run_envelopes' result field by field into the EnvelopeResult QuickDeps expects.
  out.deps.write_envelopes = [](const std::filesystem::path& run_dir) {
    evidence::RunEnvelopes written = evidence::write_run_envelopes(run_dir);
    EnvelopeResult result;
    result.envelope_local = written.envelope_local;
    result.envelope_upload_safe = written.envelope_upload_safe;
    result.privacy_findings = written.privacy_findings;
    return result;
  };
  return out;
}

}  // namespace brisvane
