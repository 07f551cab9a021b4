/*
 * Reads power draw, GPU temperature and memory used for the first GPU through nvidia-smi's CSV
 * query, with one call per reading. query() asks for one field without header or units, keeps the
 * first comma-separated piece of the first line, and parses it with read_decimal. listed() wraps a
 * value into a one-element list, or gives "UNAVAILABLE" when there is none.
 */
#include <string>
#include <vector>

#include "brisvane_bench/core/text.h"
#include "brisvane_bench/schema/vocabulary.h"
#include "brisvane_bench/system/observe.h"
#include "brisvane_bench/telemetry/number.h"
#include "brisvane_bench/telemetry/telemetry.h"

namespace brisvane {
namespace {

using namespace system_detail;
using namespace telemetry_detail;

class NvidiaTelemetry : public TelemetrySource {
 public:
  explicit NvidiaTelemetry(const SystemSources& sources) : sources_(sources) {}

  std::string_view manufacturer() const override { return "NVIDIA"; }

  Json accelerator_power() override { return listed(query("power.draw"), "W"); }
  Json accelerator_temperature() override { return listed(query("temperature.gpu"), "C"); }
  Json accelerator_memory_used() override {
    std::optional<double> mib = query("memory.used");
    if (!mib) return unavailable();
    // The value is taken as MiB, so 2048 becomes 2147483648 bytes.
    return telemetry_reading(*mib * 1048576.0, "bytes", TELEMETRY_SCOPE_ACCELERATOR, "nvidia-smi");
  }

 private:
  // The first GPU's value of |field|: first line, first comma-separated
  // piece, as a decimal number. "[N/A]" and the like are no value.
  std::optional<double> query(const std::string& field) {
    auto tool = find_tool(sources_, "nvidia-smi");
    if (!tool) return std::nullopt;
    auto out = run_raw(sources_, {*tool, "--query-gpu=" + field, "--format=csv,noheader,nounits"},
                       TELEMETRY_QUERY_TIMEOUT_SECONDS);
    if (!out) return std::nullopt;
    std::string text(trim(*out));
    if (text.empty()) return std::nullopt;
    // text is non-empty after trimming, so split_lines has a first line to take here.
    std::string line = split_lines(text).front();
    // With no comma, find gives npos and substr keeps the whole line, e.g. "45" for a single GPU.
    return read_decimal(trim(line.substr(0, line.find(','))));
  }

  static Json listed(std::optional<double> value, std::string_view unit) {
    if (!value) return unavailable();
    return Json::array({telemetry_reading(*value, unit, TELEMETRY_SCOPE_ACCELERATOR, "nvidia-smi")});
  }

  SystemSources sources_;
};

}  // namespace

std::unique_ptr<TelemetrySource> nvidia_telemetry(const SystemSources& sources) {
  return std::make_unique<NvidiaTelemetry>(sources);
}

}  // namespace brisvane
