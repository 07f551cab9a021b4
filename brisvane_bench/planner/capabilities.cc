/*
 * Turns the probe's hardware JSON into an immutable capabilities record in which each fact keeps
 * its raw value, a normalized word where it has a kind, and a source label.
 * NormalizationTable::shared() loads the table once under a mutex. from_probe builds the record
 * and, when runtime devices are given, hands it to with_runtime_devices, which re-parses the
 * canonical text before adding them. The accessors only read the shared const record.
 */
#include "brisvane_bench/planner/capabilities.h"

#include <mutex>
#include <stdexcept>

#include "brisvane_bench/core/data_root.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/text.h"
#include "brisvane_bench/schema/vocabulary.h"

namespace brisvane {

namespace {

// PROBE_SOURCE followed by " (vendor tool)": dedicated memory only ever
// comes from a vendor's own tool.
constexpr std::string_view kVendorToolSource = "brisvane_bench.system.probe (vendor tool)";

Json unknown() { return Json(std::string(UNKNOWN)); }

// |object|[key] when |object| is an object holding a non-null |key|.
const Json* find(const Json& object, const char* key) {
  // An explicit null counts the same as a missing key.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

// The observed value, or "UNKNOWN" when it was never observed.
Json raw_of(const Json& object, const char* key) {
  const Json* value = find(object, key);
  return value ? *value : unknown();
}

// {value, source}. Only a whole number above zero is a value. A rejected
// observation keeps its source; one that never happened has none.
Json quantity(const Json* observed, std::string_view label) {
  // Examples: 8 gives {value: 8, source: label}; 0 or -1 gives {value: "UNKNOWN", source: label};
  // a missing key or the exact string "UNKNOWN" gives {value: "UNKNOWN", source: null}; a string
  // or a fraction is rejected.
  Json q = Json::object();
  // The parser stores non-negative literals as unsigned, so zero must be
  // tested on both integer kinds.
  bool positive = observed && ((observed->is_number_unsigned() && observed->get<uint64_t>() > 0) ||
                               (observed->is_number_integer() && observed->get<int64_t>() > 0));
  if (positive) {
    q["value"] = *observed;
  } else {
    q["value"] = unknown();
  }
  bool never_observed = !observed || (observed->is_string() && observed->get<std::string>() == UNKNOWN);
  // The source is kept for an accepted value and for a rejected real observation, so "observed as
  // 0" stays distinguishable from "never observed".
  if (q["value"].is_number() || !never_observed) {
    q["source"] = std::string(label);
  } else {
    q["source"] = nullptr;
  }
  return q;
}

Json raw_only(const Json& object, const char* key) {
  Json j = Json::object();
  j["raw"] = raw_of(object, key);
  return j;
}

Json accelerator_entry(const Json& probe, const NormalizationTable& table) {
  Json entry = Json::object();
  Json vendor = Json::object();
  vendor["raw"] = raw_of(probe, "manufacturer");
  // Normalized from the raw value just stored, so a missing manufacturer reaches normalize() as
  // "UNKNOWN" and maps to "UNKNOWN".
  vendor["normalized"] = table.normalize("vendor", vendor["raw"]);
  entry["vendor"] = std::move(vendor);
  entry["model"] = raw_only(probe, "model");
  entry["memoryArchitecture"] = raw_only(probe, "memoryArchitecture");
  entry["dedicatedVramBytes"] =
      quantity(find(probe, "dedicatedVramBytes"), kVendorToolSource);
  entry["unifiedMemoryBytes"] = quantity(find(probe, "unifiedMemoryBytes"), PROBE_SOURCE);
  return entry;
}

Json normalized_fact(const Json& host, const char* key, std::string_view kind,
                     const NormalizationTable& table) {
  Json fact = Json::object();
  fact["raw"] = raw_of(host, key);
  fact["normalized"] = table.normalize(kind, fact["raw"]);
  fact["source"] = std::string(PROBE_SOURCE);
  return fact;
}

}  // namespace

std::shared_ptr<const NormalizationTable> NormalizationTable::load(const std::filesystem::path& path) {
  return std::make_shared<const NormalizationTable>(parse_json(read_file(path)));
}

std::shared_ptr<const NormalizationTable> NormalizationTable::shared() {
  static std::mutex mu;
  static std::shared_ptr<const NormalizationTable> table;
  std::lock_guard<std::mutex> lock(mu);
  // The pointer is assigned only after load() returns, so a throwing load leaves it empty and the
  // next caller retries; the mutex serializes concurrent first calls.
  if (!table) table = load(data_root() / CAPABILITY_NORMALIZATION_FILE);
  return table;
}

// A non-object |object| fails the same way as a missing key; |where| names the enclosing part in
// the message, and the returned reference lives as long as the table.
const Json& NormalizationTable::member(const Json& object, std::string_view key,
                                       std::string_view where) const {
  if (object.is_object()) {
    auto it = object.find(std::string(key));
    if (it != object.end()) return *it;
  }
  throw std::runtime_error("capability normalization table: " + std::string(where) +
                           " lacks member '" + std::string(key) + "'");
}

std::string NormalizationTable::version() const {
  const Json& v = member(doc_, "version", "the table");
  if (!v.is_string()) throw std::runtime_error("capability normalization table: version is not a string");
  return v.get<std::string>();
}

std::string NormalizationTable::normalize(std::string_view kind, const Json& raw) const {
  // These lookups run before |raw| is checked, so a malformed table throws even for a non-string
  // value.
  const Json& mapping = member(doc_, kind, "the table");
  const Json& exact = member(mapping, "exact", kind);
  const Json& prefixes = member(mapping, "prefixes", kind);
  if (!raw.is_string()) return std::string(UNKNOWN);
  std::string_view text = trim(raw.get_ref<const std::string&>());
  // The untrimmed text is compared here, so " UNKNOWN " is not short-circuited but looked up as
  // "UNKNOWN" in the mappings.
  if (text.empty() || raw.get_ref<const std::string&>() == UNKNOWN) return std::string(UNKNOWN);
  auto word = [&](const Json& value) {
    return value.is_string() ? value.get<std::string>() : std::string(UNKNOWN);
  };
  if (exact.is_object()) {
    auto it = exact.find(std::string(text));
    if (it != exact.end()) return word(*it);
  }
  if (prefixes.is_object()) {
    for (const auto& [prefix, value] : prefixes.items()) {
      // The first matching key in the order items() yields wins: with prefixes {"ab": "x", "a":
      // "y"}, "abc" gives "x" and "ax" gives "y".
      if (text.substr(0, prefix.size()) == prefix) return word(value);
    }
  }
  return std::string(UNKNOWN);
}

std::string normalize(std::string_view kind, const Json& raw) {
  return NormalizationTable::shared()->normalize(kind, raw);
}

Capabilities Capabilities::from_probe(const Json& hardware,
                                      const std::optional<std::vector<RuntimeDevice>>& runtime_devices,
                                      const std::optional<std::string>& runtime_artifact_id,
                                      const Json& free_disk_bytes,
                                      const std::optional<std::string>& disk_source,
                                      std::shared_ptr<const NormalizationTable> table) {
  // The table's version is written into the record below, so a different table gives a different
  // digest.
  if (!table) table = NormalizationTable::shared();
  // Missing sections point at one static empty object, so every lookup below sees an unobserved
  // fact instead of a null pointer.
  static const Json kEmpty = Json::object();
  const Json* host = find(hardware, "host");
  const Json* cpu = find(hardware, "cpu");
  const Json* memory = find(hardware, "memory");
  const Json* accelerators = find(hardware, "accelerators");
  if (!host) host = &kEmpty;
  if (!cpu) cpu = &kEmpty;
  if (!memory) memory = &kEmpty;

  Json os_accelerators = Json::array();
  if (accelerators && accelerators->is_array()) {
    for (const Json& probe : *accelerators) os_accelerators.push_back(accelerator_entry(probe, *table));
  }

  Json data = Json::object();
  data["normalization"] = table->version();
  data["os"] = normalized_fact(*host, "os", "os", *table);
  data["osVersion"] = Json::object();
  data["osVersion"]["raw"] = raw_of(*host, "osVersion");
  data["osVersion"]["source"] = std::string(PROBE_SOURCE);
  data["arch"] = normalized_fact(*host, "arch", "arch", *table);
  data["cpu"] = Json::object();
  data["cpu"]["model"] = raw_only(*cpu, "model");
  data["cpu"]["logicalCores"] = quantity(find(*cpu, "logicalCores"), PROBE_SOURCE);
  data["systemMemoryBytes"] = quantity(find(*memory, "installedBytes"), PROBE_SOURCE);
  data["osAccelerators"] = std::move(os_accelerators);
  data["runtimeDevices"] = nullptr;
  // A null |free_disk_bytes| is treated as never observed and gets a null source; any other value,
  // even a rejected one, keeps |disk_source|.
  const Json* free_disk = free_disk_bytes.is_null() ? nullptr : &free_disk_bytes;
  data["freeDiskBytes"] = quantity(free_disk, disk_source.value_or(std::string(DEFAULT_FREE_DISK_SOURCE)));

  Capabilities caps(std::make_shared<const Json>(std::move(data)), std::move(table));
  if (runtime_devices) {
    return caps.with_runtime_devices(*runtime_devices, runtime_artifact_id.value_or(std::string(UNKNOWN)));
  }
  return caps;
}

Capabilities Capabilities::with_runtime_devices(const RuntimeDevices& reported,
                                                 const std::vector<std::string>& dropped_rows) const {
  // Re-reading the canonical text gives a deep copy with sorted members, so
  // the order in which the record was built can never leak into a digest.
  Json copy = parse_json(canonical());
  copy["runtimeDevices"] = reported.to_json();
  // Added only when non-empty, so a record without dropped rows has no runtimeDevicesDropped key
  // and the same digest as before.
  if (!dropped_rows.empty()) copy["runtimeDevicesDropped"] = dropped_rows;
  return Capabilities(std::make_shared<const Json>(std::move(copy)), table_);
}

namespace {
// Falls back to "UNKNOWN" when the fact, its normalized member or a string value is missing; used
// for os, arch and each accelerator's vendor.
std::string normalized_word(const Json& data, const char* key) {
  const Json* fact = find(data, key);
  const Json* word = fact ? find(*fact, "normalized") : nullptr;
  return word && word->is_string() ? word->get<std::string>() : std::string(UNKNOWN);
}
}  // namespace

std::string Capabilities::os() const { return normalized_word(*data_, "os"); }
std::string Capabilities::arch() const { return normalized_word(*data_, "arch"); }
std::string Capabilities::normalization() const { return data_->at("normalization").get<std::string>(); }
const Json& Capabilities::runtime_devices() const { return data_->at("runtimeDevices"); }

bool Capabilities::has_non_apple_accelerator() const {
  // Vendors "apple" and "UNKNOWN" alone give false; any other normalized word on any entry gives
  // true.
  for (const Json& entry : data_->at("osAccelerators")) {
    std::string vendor = normalized_word(entry, "vendor");
    if (vendor != "apple" && vendor != UNKNOWN) return true;
  }
  return false;
}

std::string Capabilities::canonical() const { return hashing_canonical(*data_); }
std::string Capabilities::digest() const { return sha256_hex(canonical()); }

}  // namespace brisvane
