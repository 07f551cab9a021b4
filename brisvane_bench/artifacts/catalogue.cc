/*
 * Turns catalogue JSON bytes into a Catalogue of pinned artifact entries. The bytes are parsed and
 * validated against a compiled schema. Each artifact object is then built into a CatalogueEntry,
 * checked against the entries already accepted, and appended in document order. Catalogue keeps
 * entries in a vector plus an id-to-index map, and answers allowlist queries for source and
 * redirect URLs. safe_filename rejects names that Windows could not store, and provenance() turns
 * an entry back into JSON.
 */
#include "brisvane_bench/artifacts/catalogue.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "brisvane_bench/artifacts/url.h"
#include "brisvane_bench/core/data_root.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/jsonschema/validator.h"

namespace brisvane::artifacts {
namespace {

std::string ascii_lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string ascii_upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::vector<std::string> string_list(const Json& array) {
  std::vector<std::string> out;
  for (const Json& item : array) out.push_back(item.get<std::string>());
  return out;
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (bytes C3 A9) counts
// as one.
size_t code_point_count(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The schema file is read from the data root on first use; if reading or compiling throws, the
// static stays uninitialised and the next call tries again.
const jsonschema::Schema& default_schema() {
  // Compiled once per process; a concurrent first use is serialized by the
  // function-local static.
  static const jsonschema::Schema schema = [] {
    const std::string text = read_file(data_root() / kCatalogueSchemaPath);
    return jsonschema::Schema::compile(parse_json(text));
  }();
  return schema;
}

License parse_license(const Json& object) {
  License license;
  license.spdx_id = object.at("id").get<std::string>();
  license.url = object.at("url").get<std::string>();
  license.redistribution_allowed = object.at("redistributionAllowed").get<bool>();
  license.auto_download_allowed = object.at("autoDownloadAllowed").get<bool>();
  license.required_notices = string_list(object.at("requiredNotices"));
  // A missing review becomes an empty object, so provenance() always emits one.
  license.review = object.contains("review") ? object.at("review") : Json::object();
  return license;
}

CatalogueEntry build_entry(const Json& raw) {
  CatalogueEntry entry;
  entry.id = raw.at("id").get<std::string>();
  entry.type = raw.at("type").get<std::string>();
  entry.name = raw.at("name").get<std::string>();
  entry.version = raw.at("version").get<std::string>();
  const Json& file = raw.at("file");
  entry.filename = file.at("filename").get<std::string>();
  // Sizes are added and compared as signed 64-bit numbers everywhere; a pin
  // beyond that range (parsed as unsigned or as a float) would wrap.
  const Json& size = file.at("sizeBytes");
  if (!size.is_number_integer() || (size.is_number_unsigned() && size.get<uint64_t>() > INT64_MAX)) {
    throw CatalogueError(entry.id + ": file.sizeBytes is not an integer below 2^63", entry.id);
  }
  entry.size_bytes = size.get<int64_t>();
  entry.sha256 = file.at("sha256").get<std::string>();
  const Json& source = raw.at("source");
  entry.source_url = source.at("url").get<std::string>();
  // Every source key except "url" is kept in entry.source; the URL lives only in source_url, and
  // provenance() puts it back.
  for (auto it = source.begin(); it != source.end(); ++it) {
    if (it.key() != "url") entry.source[it.key()] = it.value();
  }
  entry.integrity = raw.contains("integrity") ? raw.at("integrity") : Json();
  entry.license = parse_license(raw.at("license"));
  // The metadata block is named after the lower-cased type, so type "Runtime" reads the "runtime"
  // member; a block that is not an object leaves metadata at its default.
  const std::string block = ascii_lower(entry.type);
  if (raw.contains(block) && raw.at(block).is_object()) entry.metadata = raw.at(block);
  entry.validation = raw.contains("validation") ? raw.at("validation") : Json::object();
  entry.raw = raw;
  return entry;
}

// The checks every entry must pass before it joins |catalogue|.
void check_entry(const Catalogue& catalogue, const CatalogueEntry& entry) {
  // An entry is compared only with those accepted before it, so for a duplicate pair the later one
  // is the one reported.
  if (catalogue.contains(entry.id)) {
    throw CatalogueError("Duplicate artifact id: " + entry.id);
  }
  for (const CatalogueEntry& earlier : catalogue.entries()) {
    if (earlier.sha256 == entry.sha256) {
      throw CatalogueError(entry.id + " and " + earlier.id + " pin the same bytes");
    }
  }
  // Called only for its exception, a std::invalid_argument rather than a CatalogueError; the
  // returned name is discarded.
  safe_filename(entry.filename);
  if (!catalogue.host_allowed(entry.source_url)) {
    throw SourceNotAllowed(entry.id + ": source URL is not HTTPS on an allowlisted host",
                           entry.id);
  }
  const std::optional<Url> url = parse_url(entry.source_url);
  // For filename "rt.tar.gz" the URL path must end in "/rt.tar.gz"; a path ending "/xrt.tar.gz"
  // fails because of the leading slash.
  if (!url || !ends_with(url->path, "/" + entry.filename)) {
    throw CatalogueError(entry.id + ": source URL does not name the pinned file", entry.id);
  }
  if (entry.license.auto_download_allowed && !starts_with(entry.license.url, "https://")) {
    throw CatalogueError(entry.id + ": auto-downloadable artifacts need an HTTPS licence URL");
  }
}

Catalogue parse_validated(std::string_view bytes, const jsonschema::Schema& schema) {
  Json document;
  try {
    document = parse_json(bytes);
  } catch (const JsonError& e) {
    throw CatalogueError(std::string("Catalogue is not valid UTF-8 JSON: ") + e.what());
  }
  // Sorting makes the reported violation the same from run to run; only the first one reaches the
  // message.
  const std::vector<jsonschema::ValidationError> errors =
      jsonschema::sorted(schema.validate(document));
  if (!errors.empty()) {
    throw CatalogueError("Catalogue schema violation at " + jsonschema::format_path(errors[0]) +
                         ": " + errors[0].message);
  }
  // The catalogue's sha256 is taken over the raw bytes, so even a whitespace change gives a
  // different value.
  Catalogue catalogue(document.at("catalogueVersion").get<std::string>(), sha256_hex(bytes),
                      string_list(document.at("allowedSourceHosts")),
                      string_list(document.at("allowedRedirectHosts")));
  // Entries are built, checked and added one at a time, so each check sees every entry earlier in
  // the document.
  for (const Json& raw : document.at("artifacts")) {
    CatalogueEntry entry = build_entry(raw);
    check_entry(catalogue, entry);
    catalogue.add(std::move(entry));
  }
  return catalogue;
}

}  // namespace

// Rebuilt from the parsed fields rather than from raw, so key order and unknown members of the
// original document do not appear.
Json CatalogueEntry::provenance() const {
  Json source_out = source;
  source_out["url"] = source_url;
  Json license_out = Json::object();
  license_out["id"] = license.spdx_id;
  license_out["url"] = license.url;
  license_out["redistributionAllowed"] = license.redistribution_allowed;
  license_out["autoDownloadAllowed"] = license.auto_download_allowed;
  license_out["requiredNotices"] = license.required_notices;
  license_out["review"] = license.review;
  Json out = Json::object();
  out["artifactId"] = id;
  out["type"] = type;
  out["name"] = name;
  out["version"] = version;
  out["filename"] = filename;
  out["sizeBytes"] = size_bytes;
  out["sha256"] = sha256;
  out["source"] = std::move(source_out);
  out["integrity"] = integrity;
  out["license"] = std::move(license_out);
  out["validation"] = validation;
  out["metadata"] = metadata;
  return out;
}

// Every field except raw is compared, so entries parsed from differently formatted JSON compare
// equal when their values agree.
bool CatalogueEntry::operator==(const CatalogueEntry& o) const {
  return id == o.id && type == o.type && name == o.name && version == o.version &&
         filename == o.filename && size_bytes == o.size_bytes && sha256 == o.sha256 &&
         source_url == o.source_url && source == o.source && integrity == o.integrity &&
         license == o.license && metadata == o.metadata && validation == o.validation;
}

Catalogue::Catalogue(std::string version, std::string sha256,
                     std::vector<std::string> source_hosts,
                     std::vector<std::string> redirect_hosts)
    : version_(std::move(version)),
      sha256_(std::move(sha256)),
      source_hosts_(std::move(source_hosts)),
      redirect_hosts_(std::move(redirect_hosts)) {}

// The error carries the artifact id and names the catalogue version in its message.
const CatalogueEntry& Catalogue::get(const std::string& artifact_id) const {
  const auto it = index_.find(artifact_id);
  if (it == index_.end()) {
    throw NotInCatalogue("Artifact " + quote_literal(artifact_id) + " is not in catalogue " +
                             version_,
                         artifact_id);
  }
  return entries_[it->second];
}

bool Catalogue::contains(const std::string& artifact_id) const {
  return index_.count(artifact_id) != 0;
}

// Returns copies, matching type exactly and case-sensitively.
std::vector<CatalogueEntry> Catalogue::of_type(std::string_view artifact_type) const {
  std::vector<CatalogueEntry> out;
  for (const CatalogueEntry& entry : entries_) {
    if (entry.type == artifact_type) out.push_back(entry);
  }
  return out;
}

bool Catalogue::host_allowed(std::string_view url_text, bool redirect) const {
  const std::optional<Url> url = parse_url(url_text);
  // Only HTTPS URLs with a non-empty host can pass; the host is lower-cased before matching.
  if (!url || url->scheme_lower() != "https" || url->host.empty()) return false;
  const std::string host = url->host_lower();
  const auto matches = [&host](const std::string& entry) {
    if (host == entry) return true;
    // "*.example.org" admits "a.example.org" and "a.b.example.org", never
    // "example.org" itself.
    return starts_with(entry, "*.") && ends_with(host, std::string_view(entry).substr(1));
  };
  if (std::any_of(source_hosts_.begin(), source_hosts_.end(), matches)) return true;
  // Source hosts always count; redirect hosts count only when the caller asks about a redirect.
  return redirect && std::any_of(redirect_hosts_.begin(), redirect_hosts_.end(), matches);
}

void Catalogue::add(CatalogueEntry entry) {
  // The index recorded is entries_.size() before the push, which is the position the entry takes;
  // emplace would not replace an existing id, which is why check_entry rejects duplicates first.
  index_.emplace(entry.id, entries_.size());
  entries_.push_back(std::move(entry));
}

Catalogue load_catalogue(const std::optional<std::filesystem::path>& path) {
  // Without an explicit path, the catalogue shipped under the data root is used.
  const std::filesystem::path file = path ? *path : data_root() / kCataloguePath;
  return parse_catalogue(read_file(file));
}

Catalogue parse_catalogue(std::string_view bytes) {
  return parse_validated(bytes, default_schema());
}

// The supplied schema is compiled on every call, unlike the cached default.
Catalogue parse_catalogue_with_schema(std::string_view bytes, const Json& schema_document) {
  return parse_validated(bytes, jsonschema::Schema::compile(schema_document));
}

std::string safe_filename(const std::string& name) {
  const auto unsafe = [&name] {
    return std::invalid_argument("Unsafe artifact filename: " + quote_literal(name));
  };
  // The 200 limit counts code points, not bytes: a name of 200 "é" characters is 400 bytes and
  // passes.
  if (name.empty() || name == "." || name == ".." || code_point_count(name) > 200) throw unsafe();
  for (char c : name) {
    // Rejects control bytes below 0x20 and the characters Windows forbids, including both path
    // separators.
    if (static_cast<unsigned char>(c) < 0x20 ||
        std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) {
      throw unsafe();
    }
  }
  // A trailing space or dot is rejected.
  if (name.back() == ' ' || name.back() == '.') throw unsafe();
  // The stem is everything before the first dot, upper-cased, so "con.txt" gives "CON" and
  // "com1.tar.gz" gives "COM1"; "COM0" and "COM10" are not reserved.
  const std::string stem = ascii_upper(name.substr(0, name.find('.')));
  static const std::vector<std::string> kReserved = {"CON", "PRN", "AUX", "NUL"};
  const bool numbered = stem.size() == 4 && (starts_with(stem, "COM") || starts_with(stem, "LPT")) &&
                        stem[3] >= '1' && stem[3] <= '9';
  if (numbered || std::find(kReserved.begin(), kReserved.end(), stem) != kReserved.end()) {
    throw std::invalid_argument("Reserved filename on Windows: " + quote_literal(name));
  }
  // On success the name is returned unchanged.
  return name;
}

}  // namespace brisvane::artifacts
