// Best-effort readings taken once after a benchmark has ended: accelerator
// power, temperature and memory in use from the vendors' own unprivileged
// tools, and the system memory used over the benchmark.
//
// What cannot be observed that way is the literal "UNAVAILABLE", never an
// estimate, a substitute (CPU package power for GPU power) or 0. No
// operation here throws: a missing tool, a failure to start, a time-out, a
// non-zero exit or an unreadable value gives "UNAVAILABLE" for that one
// reading. Readings have the telemetry_reading() shape of the result
// vocabulary.
#ifndef BRISVANE_TELEMETRY_TELEMETRY_H_
#define BRISVANE_TELEMETRY_TELEMETRY_H_

#include <memory>
#include <string_view>

#include "brisvane_bench/core/json.h"
#include "brisvane_bench/system/probe.h"

namespace brisvane {

// Time-out of every vendor query, in seconds.
inline constexpr double TELEMETRY_QUERY_TIMEOUT_SECONDS = 10.0;

// One vendor's readings of the first accelerator it reports. Each operation
// is one tool invocation.
class TelemetrySource {
 public:
  virtual ~TelemetrySource() = default;
  // The manufacturer word of the probe this source answers for.
  virtual std::string_view manufacturer() const = 0;
  // A list holding one reading in "W", or "UNAVAILABLE".
  virtual Json accelerator_power() = 0;
  // A list holding one reading in "C", or "UNAVAILABLE".
  virtual Json accelerator_temperature() = 0;
  // One reading in "bytes" (not a list), or "UNAVAILABLE".
  virtual Json accelerator_memory_used() = 0;
};

// nvidia-smi --query-gpu=<field> --format=csv,noheader,nounits; the first
// GPU's line.
std::unique_ptr<TelemetrySource> nvidia_telemetry(const SystemSources& sources);
// rocm-smi <arguments> --json; the first "card..." member.
std::unique_ptr<TelemetrySource> amd_telemetry(const SystemSources& sources);
// Apple Silicon: power and temperature need root-only tools or private
// frameworks, and GPU memory is the system's own, so all three are
// "UNAVAILABLE" without asking anything.
std::unique_ptr<TelemetrySource> apple_telemetry();

// The source for a machine whose probe found |accelerators| (the hardware
// section's list): Apple if any record's manufacturer is "Apple", else
// NVIDIA, else AMD, else none (nullptr). Apple wins even when NVIDIA tools
// happen to be installed, because they would not describe the GPU that ran.
std::unique_ptr<TelemetrySource> choose_telemetry_source(const Json& accelerators,
                                                         const SystemSources& sources);

// System memory used over the benchmark: |available_before| minus the
// available memory observed now (memory_info(sources)). One reading in
// "bytes" with scope "system-wall", or "UNAVAILABLE" when |installed|,
// |available_before| or the new observation is not an integer, or when more
// memory is available now than before. A difference of two snapshots, not a
// peak of the benchmark process.
Json system_memory_used_reading(const Json& installed, const Json& available_before,
                                const SystemSources& sources);

}  // namespace brisvane

#endif  // BRISVANE_TELEMETRY_TELEMETRY_H_
