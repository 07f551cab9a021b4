/*
 * Turns a catalogue entry into a verified file through a fixed sequence: take the per-artifact
 * lock, re-verify any cached copy, otherwise fill partial/ by download or import, then promote()
 * hashes the partial file, renames it into verified/ and writes the acquisition record beside it.
 * cached() and promote() both build records with make_record(), and cached() reorders a stored
 * record with ordered_like so both paths return members in the same order. Anything that fails
 * re-verification goes through quarantine(), which never overwrites. materialize_runtime() adds
 * extraction or in-place tree verification on top of acquire(), then resolves entry points through
 * the tree's manifest.
 */
#include "brisvane_bench/artifacts/store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "brisvane_bench/artifacts/archive.h"
#include "brisvane_bench/artifacts/errors.h"
#include "brisvane_bench/artifacts/lock.h"
#include "brisvane_bench/artifacts/paths.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/platform.h"

namespace brisvane::artifacts {
namespace {

// Read sizes: 1 MiB per network read and 8 MiB per import read. The hop limit bounds link chasing
// in entrypoint_sha256, allowing at most 17 lookups so a cycle of links ends.
constexpr size_t kDownloadPiece = 1 << 20;
constexpr size_t kCopyPiece = 8 << 20;
constexpr int kMaxEntrypointHops = 16;

// Closes a response body on every path out of the download.
struct StreamCloser {
  ByteStream* stream;
  // close() errors are swallowed because this destructor also runs while an exception is
  // unwinding, and throwing there would terminate the program.
  ~StreamCloser() {
    if (stream == nullptr) return;
    try {
      stream->close();
    } catch (...) {
    }
  }
};

// "20250102T030405123456Z": the compact stamp with microseconds.
std::string quarantine_stamp(SystemTime t) {
  std::string stamp = compact_stamp(t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count() % 1000000;
  char digits[8];
  // Pre-epoch times give a negative remainder, which is shifted into range: -250000 becomes
  // 750000, printed "750000". The stamp's last character is dropped and the six digits plus "Z"
  // take its place.
  std::snprintf(digits, sizeof digits, "%06lld", static_cast<long long>(micros < 0 ? micros + 1000000 : micros));
  return stamp.substr(0, stamp.size() - 1) + digits + "Z";
}

// |value| with its members in the order of |model|'s, at every level;
// members |model| lacks follow in their own order. The stored record is
// sorted, and a record must read the same whether it was just made or read
// back from the cache.
Json ordered_like(const Json& value, const Json& model) {
  // Example: value {b:1, a:2, c:3} against model {a:0, b:0} gives {a:2, b:1, c:3}. Only members
  // present in both recurse; non-objects come back unchanged.
  if (!value.is_object() || !model.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : model.items()) {
    auto it = value.find(key);
    if (it != value.end()) out[key] = ordered_like(*it, member);
  }
  for (const auto& [key, member] : value.items()) {
    if (!out.contains(key)) out[key] = member;
  }
  return out;
}

// The stored record when it is readable and belongs to the pinned bytes.
std::optional<Json> read_record(const fs::path& path, const std::string& sha256) {
  try {
    Json record = parse_json(read_file(path));
    // A record whose artifact.sha256 differs from the pin is treated like an unreadable one and
    // yields nullopt.
    if (record.is_object() && record.contains("artifact") && record["artifact"].is_object() &&
        record["artifact"].value("sha256", Json()) == Json(sha256)) {
      return record;
    }
  } catch (const FileError&) {
  } catch (const ValueError&) {
    // A damaged record does not make verified bytes unusable: the caller
    // makes up a record that says the method is unknown.
  }
  return std::nullopt;
}

std::string string_member(const Json& object, const char* key) {
  // Returns "" for a non-object, a missing key or a non-string value, so callers compare against
  // expected strings without type checks.
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return "";
  return object[key].get<std::string>();
}

// The SHA-256 of the entry point at |relative|, following the tree's own
// links (which name siblings only) to the regular file they reach.
std::optional<std::string> entrypoint_sha256(const ContentsManifest& manifest, std::string relative) {
  // Normalizing first lets "./bin/x" and "bin/x" match the manifest's paths; empty, absolute and
  // parent-escaping paths then stop the search.
  relative = fs::path(relative).lexically_normal().generic_string();
  for (int hops = 0; hops <= kMaxEntrypointHops; ++hops) {
    if (relative.empty() || relative.starts_with("../") || relative == ".." || relative.starts_with("/")) break;
    for (const auto& f : manifest.files) {
      if (f.path == relative) return f.sha256;
    }
    auto link = std::find_if(manifest.symlinks.begin(), manifest.symlinks.end(),
                             [&](const ManifestSymlink& l) { return l.path == relative; });
    if (link == manifest.symlinks.end()) break;
    // A link's target is resolved against the link's own directory: "bin/tool" pointing at
    // "../lib/tool" becomes "lib/tool", which the next hop looks up.
    relative = (fs::path(relative).parent_path() / link->target).lexically_normal().generic_string();
  }
  return std::nullopt;
}

}  // namespace

std::string acquisition_record_text(const Json& record) {
  JsonStyle style;
  style.indent = 2;
  style.sort_keys = true;
  style.ensure_ascii = true;
  style.trailing_newline = true;
  return write_json(record, style);
}

ArtifactStore::ArtifactStore(fs::path root, Catalogue catalogue, StoreOptions options,
                             std::shared_ptr<Fetcher> fetcher)
    : root_(std::move(root)),
      catalogue_(std::move(catalogue)),
      options_(std::move(options)),
      fetcher_(std::move(fetcher)) {
  // The default fetcher is built on the member catalogue_, not the moved-from argument, which is
  // why the store cannot be copied or moved.
  if (!fetcher_) fetcher_ = std::make_shared<HttpsFetcher>(catalogue_);
}

SystemTime ArtifactStore::now() const {
  // An injected clock sets every verifiedAt, lastVerifiedAt and quarantine stamp.
  return options_.clock ? options_.clock() : std::chrono::system_clock::now();
}

bool ArtifactStore::is_present(const std::string& artifact_id) {
  const CatalogueEntry& e = catalogue_.get(artifact_id);
  return fs::is_regular_file(verified_file_path(root_, e.type, e.sha256, e.filename));
}

AcquiredArtifact ArtifactStore::acquire(const std::string& artifact_id) {
  const CatalogueEntry& e = catalogue_.get(artifact_id);
  // The lock is held from the cache check through promotion, so another process cannot write the
  // same partial or verified file meanwhile. Offline and licence checks follow the cache check, so
  // a cached artifact is still served offline or under a no-download licence.
  ArtifactLock lock(lock_path(root_, e.sha256), options_.lock_timeout_seconds);
  lock.acquire();
  if (auto hit = cached(e)) return *hit;
  if (options_.offline) {
    throw OfflineUnavailable(e.id + " is not in the verified cache and offline mode is on", e.id);
  }
  if (!e.license.auto_download_allowed) {
    throw AutoDownloadNotAllowed(
        e.id + ": catalogue licence metadata forbids automatic download; provide it via import", e.id);
  }
  DownloadOffsets offsets = download(e);
  Json extra = Json::object();
  // The resume offsets go into the record: attempted is the partial size found, resumed is zero
  // when the server ignored the range.
  extra["resumeAttemptedFromBytes"] = offsets.attempted;
  extra["resumedFromBytes"] = offsets.resumed;
  return promote(e, "download", extra);
}

AcquiredArtifact ArtifactStore::import_file(const std::string& artifact_id, const fs::path& source) {
  const CatalogueEntry& e = catalogue_.get(artifact_id);
  ArtifactLock lock(lock_path(root_, e.sha256), options_.lock_timeout_seconds);
  lock.acquire();
  if (auto hit = cached(e)) return *hit;
  // The partial file is truncated, so an unfinished download of the same bytes is replaced by the
  // import.
  copy_into_partial(e, source);
  return promote(e, "import", Json::object());
}

std::optional<AcquiredArtifact> ArtifactStore::cached(const CatalogueEntry& e) {
  fs::path file = verified_file_path(root_, e.type, e.sha256, e.filename);
  // symlink_status keeps a link from being followed; a link or directory at the verified path
  // leaves digest empty and is quarantined below.
  const fs::file_status status = fs::symlink_status(file);
  if (!fs::exists(status)) return std::nullopt;
  // Anything but a regular file there (a directory, a link) fails
  // verification like wrong bytes, rather than failing every later run.
  std::optional<FileDigest> digest;
  if (fs::is_regular_file(status)) digest = sha256_file(file);
  if (!digest || digest->size != static_cast<uint64_t>(e.size_bytes) || digest->sha256 != e.sha256) {
    quarantine(file, e.sha256, e.filename);
    throw CacheCorrupt(e.id + ": cached file failed verification and was quarantined", e.id);
  }
  std::optional<Json> record = read_record(provenance_path(root_, e.type, e.sha256), e.sha256);
  // With no usable stored record, the made-up record says "UNKNOWN" as its method. The model also
  // gets the resume fields that promote() appends after make_record's members, so a sorted stored
  // record is reordered into the order a fresh download record has.
  Json model = make_record(e, "UNKNOWN");
  if (!record) record = model;
  model["resumeAttemptedFromBytes"] = 0;
  model["resumedFromBytes"] = 0;
  record = ordered_like(*record, model);
  (*record)["lastVerifiedAt"] = utc_iso(now());
  return AcquiredArtifact{e.id, file, "cache", std::move(*record)};
}

ArtifactStore::DownloadOffsets ArtifactStore::download(const CatalogueEntry& e) {
  const fs::path part = partial_path(root_, e.sha256);
  fs::create_directories(part.parent_path());
  const int64_t size = e.size_bytes;
  std::error_code ec;
  // A partial larger than the pin cannot be a prefix of the pinned bytes, so it is deleted and the
  // download restarts at zero.
  int64_t start = fs::exists(part) ? static_cast<int64_t>(fs::file_size(part)) : 0;
  if (start > size) {
    fs::remove(part);
    start = 0;
  }
  DownloadOffsets offsets{start, start};
  // A partial already at full size makes no request; promote() still hashes it.
  if (start == size) return offsets;  // promotion verifies the bytes

  RangeResponse response = fetcher_->open_range(e.source_url, start);
  StreamCloser closer{response.stream.get()};
  // When the server ignores the range, start drops to zero and the file is reopened with
  // truncation below. Example: a 300-byte partial gives attempted 300, resumed 0.
  if (start > 0 && !response.resumed) start = 0;  // the server ignored the range
  offsets.resumed = start;

  int64_t written = start;
  try {
    platform::File out = platform::open_file(
        part, start > 0 ? platform::OpenMode::kWriteAppend : platform::OpenMode::kWriteTruncate, 0644);
    // Progress step is half a percent of the size, at least 1. reported starts one step below
    // start, so the first piece always reports: with a 400 MB file the step is 2 MB and the first
    // 1 MiB piece gives 3 MB since the last report.
    const int64_t step = std::max<int64_t>(1, size / 200);
    int64_t reported = start - step;
    std::vector<char> piece(kDownloadPiece);
    while (size_t n = response.stream->read(piece.data(), piece.size())) {
      written += static_cast<int64_t>(n);
      // Checked before writing, so the partial never grows past the pin.
      if (written > size) {
        // The error_code form keeps a failed deletion from replacing the SizeMismatch.
        fs::remove(part, ec);
        throw SizeMismatch(e.id + ": source sent more bytes than the catalogue pins", e.id);
      }
      out.write_all(std::string_view(piece.data(), n));
      if (options_.on_download_progress && (written - reported >= step || written == size)) {
        options_.on_download_progress(e.id, written, size);
        reported = written;
      }
    }
    out.sync();
    out.close();
  } catch (const ArtifactError&) {
    throw;
  } catch (const std::exception& error) {
    throw DownloadFailed(e.id + ": download interrupted after " + std::to_string(written) + " bytes (" +
                             error.what() + ")",
                         e.id);
  }
  if (written < size) {
    throw DownloadFailed(e.id + ": source ended early (" + std::to_string(written) + "/" + std::to_string(size) +
                             " bytes); partial kept for resume",
                         e.id);
  }
  return offsets;
}

void ArtifactStore::copy_into_partial(const CatalogueEntry& e, const fs::path& source) {
  const fs::path part = partial_path(root_, e.sha256);
  fs::create_directories(part.parent_path());
  platform::File in = platform::open_file(source, platform::OpenMode::kRead, 0);
  platform::File out = platform::open_file(part, platform::OpenMode::kWriteTruncate, 0644);
  std::vector<char> piece(kCopyPiece);
  while (size_t n = in.read(piece.data(), piece.size())) out.write_all(std::string_view(piece.data(), n));
  // Synced before promote() hashes and renames it.
  out.sync();
  out.close();
}

AcquiredArtifact ArtifactStore::promote(const CatalogueEntry& e, const std::string& method, const Json& extra) {
  const fs::path part = partial_path(root_, e.sha256);
  FileDigest digest = sha256_file(part);
  // Size is compared before the hash; either mismatch deletes the partial, so the next attempt
  // starts from zero.
  if (digest.size != static_cast<uint64_t>(e.size_bytes)) {
    fs::remove(part);
    throw SizeMismatch(e.id + ": expected " + std::to_string(e.size_bytes) + " bytes, got " +
                           std::to_string(digest.size),
                       e.id);
  }
  if (digest.sha256 != e.sha256) {
    fs::remove(part);
    throw HashMismatch(e.id + ": SHA-256 does not match the catalogue (tampered or wrong file)", e.id);
  }
  fs::path target = verified_file_path(root_, e.type, e.sha256, e.filename);
  fs::create_directories(target.parent_path());
  fs::rename(part, target);
  Json record = make_record(e, method);
  // Extra members are added after make_record's and overwrite any of the same name; the returned
  // record keeps this insertion order, while the stored text is sorted.
  for (const auto& [key, value] : extra.items()) record[key] = value;
  write_atomic(provenance_path(root_, e.type, e.sha256), acquisition_record_text(record));
  return AcquiredArtifact{e.id, target, method, std::move(record)};
}

Json ArtifactStore::make_record(const CatalogueEntry& e, const std::string& method) const {
  Json verification = Json::object();
  verification["sizeBytes"] = e.size_bytes;
  verification["sha256"] = e.sha256;
  verification["verifiedAt"] = utc_iso(now());
  Json record = Json::object();
  record["schema"] = kAcquisitionSchema;
  record["version"] = kAcquisitionVersion;
  record["catalogueVersion"] = catalogue_.version();
  record["catalogueSha256"] = catalogue_.sha256();
  record["artifact"] = e.provenance();
  record["acquisitionMethod"] = method;
  record["verification"] = std::move(verification);
  return record;
}

fs::path ArtifactStore::quarantine(const fs::path& item, const std::string& sha256, const std::string& name) const {
  fs::path dir = root_ / "quarantine";
  fs::create_directories(dir);
  std::string base = sha256 + "-" + quarantine_stamp(now()) + "-" + name;
  fs::path to = dir / base;
  // Nothing in quarantine is ever replaced, even within one microsecond.
  for (int n = 1; fs::exists(fs::symlink_status(to)); ++n) to = dir / (base + "." + std::to_string(n));
  fs::rename(item, to);
  return to;
}

MaterializedRuntime ArtifactStore::materialize_runtime(const std::string& artifact_id) {
  // acquire() takes and releases the lock itself, so the type check only runs after the archive is
  // verified.
  AcquiredArtifact archive = acquire(artifact_id);
  const CatalogueEntry& e = catalogue_.get(artifact_id);
  if (e.type != "RUNTIME") throw std::invalid_argument(e.id + " is not a RUNTIME artifact");
  const Json block = e.metadata.contains("archive") ? e.metadata["archive"] : Json::object();
  const bool portable = string_member(block, "contentsDigestKind") == "portable";
  std::string expected = string_member(block, "contentsSha256");
  // Without a pinned digest the tree is held to the digest of what the
  // verified archive holds, recomputed on every use like a pinned one.
  const bool derived = block.is_object() && block.contains("contentsSha256") && block["contentsSha256"].is_null();

  fs::path tree = extracted_dir(root_, e.sha256);
  ContentsManifest manifest;
  {
    ArtifactLock lock(lock_path(root_, e.sha256), options_.lock_timeout_seconds);
    lock.acquire();
    // The derived digest is recomputed from the archive's listing under the lock on every call, so
    // an existing tree is held to the same standard as a pinned digest.
    if (derived) {
      expected = contents_digest(archive_contents_manifest(archive.path, string_member(block, "format")), portable);
    }
    if (fs::exists(fs::symlink_status(tree))) {
      try {
        manifest = verify_extracted(tree, expected, portable);
      } catch (const std::exception&) {
        // A tree failing verification for any reason is moved aside under the digest as its name,
        // so the next call extracts afresh.
        quarantine(tree, e.sha256, e.sha256);
        throw CacheCorrupt(e.id + ": extracted runtime was modified; quarantined", e.id);
      }
    } else {
      manifest = extract_verified(archive.path, string_member(block, "format"), tree, expected, portable);
    }
  }

  MaterializedRuntime runtime;
  runtime.artifact = std::move(archive);
  runtime.root = tree;
  runtime.contents_digest = contents_digest(manifest, portable);
  runtime.contents_digest_source = derived ? MaterializedRuntime::kContentsDigestDerived
                                           : MaterializedRuntime::kContentsDigestFromCatalogue;
  const Json entrypoints = e.metadata.contains("entrypoints") ? e.metadata["entrypoints"] : Json::object();
  for (const auto& [name, relative] : entrypoints.items()) {
    std::optional<std::string> sha =
        relative.is_string() ? entrypoint_sha256(manifest, relative.get<std::string>()) : std::nullopt;
    if (!sha) throw CacheCorrupt(e.id + ": entrypoint " + name + " missing after verification", e.id);
    // The returned path is the entry point as named, which may be a link; its digest is that of
    // the regular file the link chain reaches.
    runtime.entrypoints[name] = tree / relative.get<std::string>();
    runtime.entrypoint_sha256[name] = *sha;
  }
  return runtime;
}

}  // namespace brisvane::artifacts
