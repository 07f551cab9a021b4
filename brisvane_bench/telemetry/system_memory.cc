/*
 * Chooses the vendor telemetry source from the probe's accelerator list. Also computes system
 * memory used as the fall in available memory between the start snapshot and a fresh memory_info
 * call. byte_count checks each input, so only non-negative integers that fit int64 enter the
 * subtraction.
 */
#include <cstdint>
#include <set>
#include <string>

#include "brisvane_bench/schema/vocabulary.h"
#include "brisvane_bench/telemetry/number.h"
#include "brisvane_bench/telemetry/telemetry.h"

namespace brisvane {
namespace {

// A byte count the memory facts can hold: a non-negative integer that fits
// in 64 signed bits.
std::optional<int64_t> byte_count(const Json& value) {
  // Unsigned JSON values above INT64_MAX are rejected, and signed ones must be at least 0. Floats
  // and strings such as "UNKNOWN" give nothing.
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<int64_t>();
  return std::nullopt;
}

}  // namespace

std::unique_ptr<TelemetrySource> choose_telemetry_source(const Json& accelerators,
                                                         const SystemSources& sources) {
  // Names are gathered into a set first so that the priority below does not depend on list order.
  // Records that are not objects or lack a string manufacturer are ignored.
  std::set<std::string> makers;
  if (accelerators.is_array()) {
    for (const Json& a : accelerators) {
      if (a.is_object() && a.contains("manufacturer") && a["manufacturer"].is_string()) {
        makers.insert(a["manufacturer"].get<std::string>());
      }
    }
  }
  if (makers.count("Apple")) return apple_telemetry();
  if (makers.count("NVIDIA")) return nvidia_telemetry(sources);
  if (makers.count("AMD")) return amd_telemetry(sources);
  return nullptr;
}

Json system_memory_used_reading(const Json& installed, const Json& available_before,
                                const SystemSources& sources) {
  std::optional<int64_t> before = byte_count(available_before);
  // installed is only checked for being a byte count; it plays no part in the value.
  if (!byte_count(installed) || !before) return telemetry_detail::unavailable();
  std::optional<int64_t> now = byte_count(memory_info(sources)["availableAtStartBytes"]);
  // More memory free afterwards is noise from other programs, not a
  // negative use by the benchmark.
  if (!now || *now > *before) return telemetry_detail::unavailable();
  // Example: 8000000000 before and 6500000000 now give 1500000000 bytes. Since 0 <= now <= before,
  // the difference cannot be negative or overflow.
  return telemetry_reading(static_cast<double>(*before - *now), "bytes",
                           TELEMETRY_SCOPE_SYSTEM_WALL,
                           "platform memory snapshot delta (before vs. after benchmark)");
}

}  // namespace brisvane
