/*
 * Supplies the Apple Silicon telemetry source, whose three readings are "UNAVAILABLE" without
 * running any tool.
 */
#include "brisvane_bench/telemetry/number.h"
#include "brisvane_bench/telemetry/telemetry.h"

namespace brisvane {
namespace {

using telemetry_detail::unavailable;

// Holds no state, so unlike the other vendors it needs no SystemSources.
class AppleTelemetry : public TelemetrySource {
 public:
  std::string_view manufacturer() const override { return "Apple"; }
  Json accelerator_power() override { return unavailable(); }
  Json accelerator_temperature() override { return unavailable(); }
  Json accelerator_memory_used() override { return unavailable(); }
};

}  // namespace

std::unique_ptr<TelemetrySource> apple_telemetry() { return std::make_unique<AppleTelemetry>(); }

}  // namespace brisvane
