// Capabilities: the planner's only input about the machine.
//
// The probe's hardware section reduced to what planning needs, every value
// kept as observed (`raw`), as interpreted through the versioned
// normalization table (`normalized`), and with where it came from
// (`source`). Values that identify one particular computer (machine id,
// serials, UUIDs, host names) are never carried over, so a capabilities
// digest can be stored and compared freely.
//
// Capabilities are a pure function of their inputs and immutable once built;
// the operations that change something return a new value. Values may be
// shared between threads.
#ifndef BRISVANE_PLANNER_CAPABILITIES_H_
#define BRISVANE_PLANNER_CAPABILITIES_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisvane_bench/core/json.h"
#include "brisvane_bench/planner/devices.h"

namespace brisvane {

// The table's file, relative to the data root.
inline constexpr std::string_view CAPABILITY_NORMALIZATION_FILE =
    "policies/capability-normalization-v1.json";
// The source label of every value taken from the hardware probe.
inline constexpr std::string_view PROBE_SOURCE = "brisvane_bench.system.probe";
// The free-disk label used when a caller gives none.
inline constexpr std::string_view DEFAULT_FREE_DISK_SOURCE =
    "disk usage query of the artifact cache root";

// The capability normalization table: for each kind ("os", "arch",
// "vendor") an `exact` mapping and an ordered `prefixes` mapping from raw
// names to normalized words. Shipped data, read-only after loading.
//
// Construction only checks that the text is JSON; a missing member
// (`version`, a kind, `exact`, `prefixes`) fails the first call that needs
// it with std::runtime_error naming the member.
class NormalizationTable {
 public:
  explicit NormalizationTable(Json document) : doc_(std::move(document)) {}

  // Reads and parses |path| (UTF-8 JSON). Throws FileError or JsonError.
  static std::shared_ptr<const NormalizationTable> load(const std::filesystem::path& path);
  // The program's table, <data root>/policies/capability-normalization-v1.json,
  // read on first use and then held for the life of the process. A failed
  // load throws and is retried by the next call. Thread-safe.
  static std::shared_ptr<const NormalizationTable> shared();

  // The table's `version` string.
  std::string version() const;

  // The normalized word for |raw| of |kind|:
  //  1. not a string, empty or white space only, or "UNKNOWN": "UNKNOWN";
  //  2. the trimmed text's value in `exact`, if it is a key there;
  //  3. else the value of the first key of `prefixes`, in file order, that
  //     begins the trimmed text;
  //  4. else "UNKNOWN".
  // Matching is case-sensitive.
  std::string normalize(std::string_view kind, const Json& raw) const;

 private:
  const Json& member(const Json& object, std::string_view key, std::string_view where) const;

  Json doc_;
};

// NormalizationTable::shared()->normalize(kind, raw).
std::string normalize(std::string_view kind, const Json& raw);

class Capabilities {
 public:
  // Builds the record from the probe's hardware section (`host`, `cpu`,
  // `memory`, `accelerators`; missing members count as empty; malformed
  // values become "UNKNOWN", never an error). The members, in order:
  // normalization, os, osVersion, arch, cpu, systemMemoryBytes,
  // osAccelerators, runtimeDevices (null), freeDiskBytes.
  //
  // |free_disk_bytes| is the observed free space (any JSON value; null when
  // not observed), labelled |disk_source| (DEFAULT_FREE_DISK_SOURCE when
  // absent). If |runtime_devices| is given the result is passed through
  // with_runtime_devices() with |runtime_artifact_id| ("UNKNOWN" if absent).
  // |table| defaults to NormalizationTable::shared(); its load errors
  // propagate.
  static Capabilities from_probe(
      const Json& hardware,
      const std::optional<std::vector<RuntimeDevice>>& runtime_devices = std::nullopt,
      const std::optional<std::string>& runtime_artifact_id = std::nullopt,
      const Json& free_disk_bytes = nullptr,
      const std::optional<std::string>& disk_source = std::nullopt,
      std::shared_ptr<const NormalizationTable> table = nullptr);

  // A copy of this record (re-read from its canonical text, so every
  // mapping has its members in sorted order) whose `runtimeDevices` is the
  // devices' mappings, each with `runtimeArtifactId` added. An empty list
  // gives [] (the runtime reported and found nothing), not null. The ids of
  // listing rows that were dropped (dropped_runtime_device_rows()) are kept
  // in `runtimeDevicesDropped` when there are any. This value is left
  // unchanged.
  Capabilities with_runtime_devices(const RuntimeDevices& reported,
                                    const std::vector<std::string>& dropped_rows = {}) const;
  Capabilities with_runtime_devices(const std::vector<RuntimeDevice>& devices,
                                    const std::string& runtime_artifact_id,
                                    const std::vector<std::string>& dropped_rows = {}) const {
    return with_runtime_devices(RuntimeDevices{runtime_artifact_id, devices}, dropped_rows);
  }

  // The record itself.
  const Json& data() const { return *data_; }
  // The table this value was normalized with (for the planner's vendor
  // normalization of runtime device names).
  const NormalizationTable& table() const { return *table_; }

  // The normalized `os` / `arch` words ("UNKNOWN" if unmapped).
  std::string os() const;
  std::string arch() const;
  // The normalization table version recorded in the record.
  std::string normalization() const;
  // The `runtimeDevices` member: an array, or null while the runtime has not
  // reported.
  const Json& runtime_devices() const;
  // True when an OS-reported accelerator has a normalized vendor other than
  // "apple" and "UNKNOWN".
  bool has_non_apple_accelerator() const;

  // The hashing canonical text: keys sorted at every level, no white space,
  // non-ASCII unescaped (hashing_canonical() of core/json.h).
  std::string canonical() const;
  // SHA-256 of canonical() as UTF-8, 64 lower-case hex digits.
  std::string digest() const;

 private:
  Capabilities(std::shared_ptr<const Json> data, std::shared_ptr<const NormalizationTable> table)
      : data_(std::move(data)), table_(std::move(table)) {}

  std::shared_ptr<const Json> data_;
  std::shared_ptr<const NormalizationTable> table_;
};

}  // namespace brisvane

#endif  // BRISVANE_PLANNER_CAPABILITIES_H_
