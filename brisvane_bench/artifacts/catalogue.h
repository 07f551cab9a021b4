// The artifact catalogue: the versioned, reviewable list of every model file
// and runtime archive the program may ever acquire. Callers name artifacts
// by id, never by URL; every entry pins its file name, size and SHA-256, an
// HTTPS source on an allowlisted host and its licence terms.
//
// Usage:
//   Catalogue catalogue = load_catalogue();          // data root default
//   const CatalogueEntry& model = catalogue.get("qwen2.5-0.5b-instruct-q4_k_m");
//   bool ok = catalogue.host_allowed(url, /*redirect=*/true);
//
// Every record here is immutable once parsing has finished and may be shared
// by any number of threads.
#ifndef BRISVANE_ARTIFACTS_CATALOGUE_H_
#define BRISVANE_ARTIFACTS_CATALOGUE_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "brisvane_bench/artifacts/errors.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/core/text.h"

namespace brisvane::artifacts {

// The data-root-relative locations of the shipped files.
inline constexpr const char* kCataloguePath = "catalogue/artifacts-v1.json";
inline constexpr const char* kCatalogueSchemaPath = "schema/artifact-catalogue-v1.schema.json";

// The validation status that means "validated by the project".
inline constexpr const char* kValidatedStatus = "VESK_VALIDATED";

struct License {
  std::string spdx_id;
  std::string url;
  bool redistribution_allowed = false;
  bool auto_download_allowed = false;
  std::vector<std::string> required_notices;
  Json review = Json::object();

  bool operator==(const License&) const = default;
};

struct CatalogueEntry {
  std::string id;
  std::string type;        // "MODEL", "RUNTIME" or a later type
  std::string name;
  std::string version;
  std::string filename;    // passed safe_filename()
  int64_t size_bytes = 0;
  std::string sha256;      // 64 lower-case hex digits
  std::string source_url;
  Json source = Json::object();     // the source object without "url"
  Json integrity;                   // carried through unchanged
  License license;
  Json metadata = Json::object();   // block under lower-cased type, or {}
  Json validation = Json::object();
  Json raw;                         // the entry as read; not compared

  // The object evidence uses to identify the artifact and its terms; never
  // holds a local path. Keys in order: artifactId, type, name, version,
  // filename, sizeBytes, sha256, source (upstream details, then url),
  // integrity, license {id, url, redistributionAllowed, autoDownloadAllowed,
  // requiredNotices, review}, validation, metadata.
  Json provenance() const;

  // Equality of every field except raw.
  bool operator==(const CatalogueEntry& other) const;
};

class Catalogue {
 public:
  Catalogue(std::string version, std::string sha256, std::vector<std::string> source_hosts,
            std::vector<std::string> redirect_hosts);

  const std::string& version() const { return version_; }
  // SHA-256 of the exact file bytes, before decoding.
  const std::string& sha256() const { return sha256_; }
  const std::vector<std::string>& allowed_source_hosts() const { return source_hosts_; }
  const std::vector<std::string>& allowed_redirect_hosts() const { return redirect_hosts_; }
  // Every entry, in catalogue order.
  const std::vector<CatalogueEntry>& entries() const { return entries_; }

  // The entry for |artifact_id|. Throws NotInCatalogue (carrying the id):
  // "Artifact '<id>' is not in catalogue <version>".
  const CatalogueEntry& get(const std::string& artifact_id) const;
  bool contains(const std::string& artifact_id) const;

  // Entries whose type equals |artifact_type| exactly, in catalogue order.
  std::vector<CatalogueEntry> of_type(std::string_view artifact_type) const;

  // True when |url| is HTTPS (scheme compared case-insensitively) with a
  // host on the source list, or also on the redirect list when |redirect|.
  // The host is lower-cased; user information and port play no role. An
  // entry "*.example.org" admits any subdomain of any depth but never
  // "example.org" itself. Entries are compared as written (lower case).
  bool host_allowed(std::string_view url, bool redirect = false) const;

  // Appends |entry|. Used by parse_catalogue after the entry's checks.
  // REQUIRES: the id is not yet present.
  void add(CatalogueEntry entry);

 private:
  std::string version_;
  std::string sha256_;
  std::vector<std::string> source_hosts_;
  std::vector<std::string> redirect_hosts_;
  std::vector<CatalogueEntry> entries_;
  std::map<std::string, size_t> index_;
};

// Reads the file at |path| (default: <data root>/catalogue/artifacts-v1.json)
// as bytes and parses it. A file that cannot be read fails with the
// operating system's error (FileError), unchanged.
Catalogue load_catalogue(const std::optional<std::filesystem::path>& path = std::nullopt);

// Parses catalogue bytes. Checks, in order, the first failure ending it:
//   not UTF-8 JSON   CatalogueError "Catalogue is not valid UTF-8 JSON: {detail}"
//   schema           CatalogueError "Catalogue schema violation at {path}: {message}"
//                    (the first violation after sorting; path joined by "/")
//   per entry:
//   size             CatalogueError "{id}: file.sizeBytes is not an integer below 2^63"
//   repeated id      CatalogueError "Duplicate artifact id: {id}"
//   repeated sha256  CatalogueError "{id} and {earlierId} pin the same bytes"
//   file name        std::invalid_argument, see safe_filename()
//   source host      SourceNotAllowed "{id}: source URL is not HTTPS on an allowlisted host"
//   source path      CatalogueError "{id}: source URL does not name the pinned file"
//   licence URL      CatalogueError "{id}: auto-downloadable artifacts need an HTTPS licence URL"
// No partial catalogue is ever returned. The schema is read from
// <data root>/schema/artifact-catalogue-v1.schema.json on first use and then
// kept for the life of the process.
Catalogue parse_catalogue(std::string_view bytes);

// As parse_catalogue, but validating against |schema_document| (compiled on
// every call). For tools and tests that carry their own schema.
Catalogue parse_catalogue_with_schema(std::string_view bytes, const Json& schema_document);

// Returns |name| unchanged when it is a safe artifact file name, else throws
// std::invalid_argument (not an ArtifactError):
//   empty, "." or "..", more than 200 characters, any of < > : " / \ | ? *
//   or U+0000..U+001F, or a trailing space or dot
//       -> "Unsafe artifact filename: {name}"
//   part before the first dot (upper-cased) is CON, PRN, AUX, NUL,
//   COM1..COM9 or LPT1..LPT9
//       -> "Reserved filename on Windows: {name}"
// {name} is quoted as quote_literal() does. Characters are counted as
// Unicode code points.
std::string safe_filename(const std::string& name);

// Messages here show names with the one literal form of core/text.h.
using brisvane::quote_literal;

}  // namespace brisvane::artifacts

#endif  // BRISVANE_ARTIFACTS_CATALOGUE_H_
