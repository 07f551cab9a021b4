// The artifact store: turns a catalogue id into a verified file on disk, and
// a runtime id into a verified, extracted runtime tree.
//
//   ArtifactStore store(cache_root, load_catalogue());
//   AcquiredArtifact model = store.acquire("some-model-id");
//   MaterializedRuntime rt = store.materialize_runtime("some-runtime-id");
//   run(rt.entrypoints.at("llama-bench"));
//
// Only catalogue ids go in; there is no way to hand the store a URL. Nothing
// becomes usable before its size and SHA-256 match the pin: downloads and
// imports land in partial/, are hashed, and enter verified/ only by an atomic
// rename. Every use re-hashes the verified file (and, for a runtime, the
// extracted tree's contents digest); whatever fails re-verification is moved
// to quarantine/ and the call fails, so the next call fetches it afresh.
// Nothing in quarantine is used or deleted. Nothing is retried.
//
// Every cache check, download, import, promotion, extraction and in-place
// verification runs under the artifact's lock (artifacts/lock.h), waiting
// up to lock_timeout_seconds; is_present() takes no lock.
//
// Failures are ArtifactErrors. Those raised by the store itself carry the
// artifact id; those of the catalogue lookup, the lock, the fetcher and
// extraction pass through unchanged:
//   NotInCatalogue          the id is not in the catalogue
//   AcquisitionBusy         the lock stayed taken
//   CacheCorrupt            "{id}: cached file failed verification and was quarantined"
//                           "{id}: extracted runtime was modified; quarantined"
//                           "{id}: entrypoint {name} missing after verification"
//   OfflineUnavailable      "{id} is not in the verified cache and offline mode is on"
//   AutoDownloadNotAllowed  "{id}: catalogue licence metadata forbids automatic
//                           download; provide it via import"
//   SizeMismatch            "{id}: source sent more bytes than the catalogue pins"
//                           "{id}: expected {size} bytes, got {actual}"
//   HashMismatch            "{id}: SHA-256 does not match the catalogue (tampered or wrong file)"
//   DownloadFailed          "{id}: download interrupted after {written} bytes ({error})"
//                           "{id}: source ended early ({written}/{size} bytes); partial kept for resume"
//   SourceNotAllowed, DownloadFailed from the fetcher; UnsafeArchive,
//   ContentsMismatch from extraction.
// An interrupted or short download keeps its partial file for a later
// resume; an oversized or mismatching one deletes it.
//
// Thread safety: a store is used from one thread; the progress callback runs
// on that thread between pieces of a download. Separate processes are kept
// apart by the per-artifact lock.
#ifndef BRISVANE_ARTIFACTS_STORE_H_
#define BRISVANE_ARTIFACTS_STORE_H_

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "brisvane_bench/artifacts/catalogue.h"
#include "brisvane_bench/artifacts/fetch.h"
#include "brisvane_bench/artifacts/provider.h"
#include "brisvane_bench/core/ids.h"
#include "brisvane_bench/core/json.h"

namespace brisvane::artifacts {

namespace fs = std::filesystem;

using brisvane::AcquiredArtifact;
using brisvane::MaterializedRuntime;

// Called with (artifact id, bytes done, bytes total) after the first piece of
// a download, then whenever about half a percent more has arrived, and at
// completion. A resumed download counts the bytes already present.
using DownloadProgress = std::function<void(const std::string&, int64_t, int64_t)>;

// Options:
//   offline               false   never download; only the cache and imports
//   lock_timeout_seconds  600.0   wait for another process's lock this long
//   on_download_progress  none    see DownloadProgress
//   clock                 system  the time of verifications and quarantine names
struct StoreOptions {
  bool offline = false;
  double lock_timeout_seconds = 600.0;
  DownloadProgress on_download_progress;
  Clock clock;
};

// The acquisition record's identity.
inline constexpr const char* kAcquisitionSchema = "brisvane.artifact-acquisition";
inline constexpr const char* kAcquisitionVersion = "1.0.0";

class ArtifactStore : public brisvane::ArtifactProvider {
 public:
  // |root| is the cache root. Without |fetcher| the store downloads with an
  // HttpsFetcher on its own copy of |catalogue| with default options.
  ArtifactStore(fs::path root, Catalogue catalogue, StoreOptions options = {},
                std::shared_ptr<Fetcher> fetcher = nullptr);
  // The fetcher may refer to the store's catalogue: the store stays put.
  ArtifactStore(const ArtifactStore&) = delete;
  ArtifactStore& operator=(const ArtifactStore&) = delete;

  // A verified copy of the artifact: from the cache (method "cache", record
  // with lastVerifiedAt added), else downloaded (method "download"), resuming
  // a partial file when the server honours the range.
  AcquiredArtifact acquire(const std::string& artifact_id) override;

  // Verifies an operator-supplied copy exactly like a download (method
  // "import"). Works offline and when the licence forbids automatic
  // download. A cached copy wins; |source| is then not read.
  AcquiredArtifact import_file(const std::string& artifact_id, const fs::path& source);

  // Acquires the runtime archive, then verifies its extracted tree in place
  // or extracts it afresh. Throws std::invalid_argument "{id} is not a
  // RUNTIME artifact" for other types (after acquiring).
  MaterializedRuntime materialize_runtime(const std::string& artifact_id) override;

  // Whether the verified file exists; no hashing, no lock. For disk-space
  // planning only: a later acquire() still re-verifies.
  bool is_present(const std::string& artifact_id) override;

  const fs::path& root() const { return root_; }
  const Catalogue& catalogue() const { return catalogue_; }
  bool offline() const { return options_.offline; }

 private:
  struct DownloadOffsets {
    int64_t attempted = 0;
    int64_t resumed = 0;
  };

  std::optional<AcquiredArtifact> cached(const CatalogueEntry& entry);
  DownloadOffsets download(const CatalogueEntry& entry);
  void copy_into_partial(const CatalogueEntry& entry, const fs::path& source);
  AcquiredArtifact promote(const CatalogueEntry& entry, const std::string& method, const Json& extra);
  Json make_record(const CatalogueEntry& entry, const std::string& method) const;
  fs::path quarantine(const fs::path& item, const std::string& sha256, const std::string& name) const;
  SystemTime now() const;

  fs::path root_;
  Catalogue catalogue_;
  StoreOptions options_;
  std::shared_ptr<Fetcher> fetcher_;
};

// The stored acquisition record's text: two-space indentation, keys sorted
// at every level, non-ASCII escaped (plain ASCII bytes), final line feed.
std::string acquisition_record_text(const Json& record);

}  // namespace brisvane::artifacts

#endif  // BRISVANE_ARTIFACTS_STORE_H_
