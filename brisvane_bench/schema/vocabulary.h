// The result vocabulary every producer of records shares.
#ifndef BRISVANE_SCHEMA_VOCABULARY_H_
#define BRISVANE_SCHEMA_VOCABULARY_H_

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "brisvane_bench/core/json.h"

namespace brisvane {

// A fact that was not established. Never a guess, default or estimate.
inline constexpr std::string_view UNKNOWN = "UNKNOWN";
// A reading this machine has no source for (not an error).
inline constexpr std::string_view UNAVAILABLE = "UNAVAILABLE";

inline constexpr std::string_view BRISVANE_VESK_VERSION = "0.1.0";

// Benchmark statuses.
inline constexpr std::string_view STATUS_PASS = "PASS";
inline constexpr std::string_view STATUS_FAIL_MODEL_LOAD = "FAIL_MODEL_LOAD";
inline constexpr std::string_view STATUS_OUT_OF_MEMORY = "OUT_OF_MEMORY";
inline constexpr std::string_view STATUS_BACKEND_UNSUPPORTED = "BACKEND_UNSUPPORTED";
inline constexpr std::string_view STATUS_DRIVER_UNSUPPORTED = "DRIVER_UNSUPPORTED";
inline constexpr std::string_view STATUS_RUNTIME_UNAVAILABLE = "RUNTIME_UNAVAILABLE";
inline constexpr std::string_view STATUS_CPU_FALLBACK = "CPU_FALLBACK";
inline constexpr std::string_view STATUS_TIMEOUT = "TIMEOUT";
inline constexpr std::string_view STATUS_CRASH = "CRASH";
inline constexpr std::string_view STATUS_NOT_TESTED = "NOT_TESTED";
inline constexpr std::string_view STATUS_UNKNOWN_FAILURE = "UNKNOWN_FAILURE";

inline constexpr std::array<std::string_view, 11> ALL_STATUSES = {
    STATUS_PASS,          STATUS_FAIL_MODEL_LOAD,     STATUS_OUT_OF_MEMORY,
    STATUS_BACKEND_UNSUPPORTED, STATUS_DRIVER_UNSUPPORTED, STATUS_RUNTIME_UNAVAILABLE,
    STATUS_CPU_FALLBACK,  STATUS_TIMEOUT,             STATUS_CRASH,
    STATUS_NOT_TESTED,    STATUS_UNKNOWN_FAILURE,
};

// Quick run outcomes beyond the benchmark statuses.
inline constexpr std::string_view OUTCOME_PLAN_REFUSED = "PLAN_REFUSED";
inline constexpr std::string_view OUTCOME_ARTIFACT_FAILURE = "ARTIFACT_FAILURE";
inline constexpr std::string_view OUTCOME_INSUFFICIENT_DISK = "INSUFFICIENT_DISK";
inline constexpr std::string_view OUTCOME_INTERNAL_ERROR = "INTERNAL_ERROR";

bool is_status(std::string_view word);
bool is_quick_outcome(std::string_view word);

inline constexpr std::string_view MEMORY_ARCHITECTURE_DEDICATED_VRAM = "dedicated-vram";
inline constexpr std::string_view MEMORY_ARCHITECTURE_UNIFIED = "unified-memory";
inline constexpr std::string_view MEMORY_ARCHITECTURE_SYSTEM_ONLY = "system-memory-only";
inline constexpr std::string_view MEMORY_ARCHITECTURE_UNKNOWN = "unknown";

inline constexpr std::string_view TELEMETRY_SCOPE_ACCELERATOR = "accelerator";
inline constexpr std::string_view TELEMETRY_SCOPE_CPU_PACKAGE = "cpu-package";
inline constexpr std::string_view TELEMETRY_SCOPE_SYSTEM_WALL = "system-wall";

// {"unit", "mean", "stddev", "samples"}; each of the last three "UNKNOWN"
// unless given.
Json throughput_stat(std::string_view unit = "tok/s", std::optional<Json> mean = std::nullopt,
                     std::optional<Json> stddev = std::nullopt,
                     std::optional<Json> samples = std::nullopt);

// {"value", "unit", "scope", "source"}: only ever built from a measurement.
Json telemetry_reading(const Json& value, std::string_view unit, std::string_view scope,
                       std::string_view source);

// True when |v| is a JSON number (integer or float), not a sentinel string.
inline bool is_number(const Json& v) { return v.is_number(); }

}  // namespace brisvane

#endif  // BRISVANE_SCHEMA_VOCABULARY_H_
