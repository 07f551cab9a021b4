/*
 * Reads power, edge temperature and VRAM in use for the first card rocm-smi reports, behind the
 * TelemetrySource interface. Each reading makes its own query. The query looks up rocm-smi, calls
 * it with the reading's arguments plus --json, and takes the first member whose key starts with
 * "card" as the card object. The reading then picks its key and reads the value with read_number,
 * which accepts JSON numbers and numeric strings. A missing tool, empty or non-JSON output, a
 * missing key or an unreadable value each give "UNAVAILABLE".
 */
#include <algorithm>
#include <cctype>
#include <exception>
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

// Passes each char through unsigned char so tolower stays defined for bytes above 127.
std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

class AmdTelemetry : public TelemetrySource {
 public:
  explicit AmdTelemetry(const SystemSources& sources) : sources_(sources) {}

  std::string_view manufacturer() const override { return "AMD"; }

  // Example: if the average key holds "N/A" and the socket key holds "45.0", the first is skipped
  // and the result is a one-element list of 45 W.
  Json accelerator_power() override {
    std::optional<Json> card = query({"--showpower"});
    if (!card) return unavailable();
    // Older cards report the average, newer ones only the current socket
    // power; whichever holds a number first is the reading.
    for (const char* key : {"Average Graphics Package Power (W)",
                            "Current Socket Graphics Package Power (W)"}) {
      auto it = card->find(key);
      if (it == card->end()) continue;
      if (auto watts = read_number(*it)) return listed(*watts, "W");
    }
    return unavailable();
  }

  // Keys match by case-insensitive substrings, e.g. "Temperature (Sensor edge) (C)". The first
  // matching key in document order whose value reads as a number wins, and matches that are not
  // numbers are skipped.
  Json accelerator_temperature() override {
    std::optional<Json> card = query({"--showtemp"});
    if (!card) return unavailable();
    for (const auto& [key, value] : card->items()) {
      std::string k = lower(key);
      if (k.find("edge") == std::string::npos || k.find("temperature") == std::string::npos) continue;
      if (auto celsius = read_number(value)) return listed(*celsius, "C");
    }
    return unavailable();
  }

  // Unlike the other two readings, this one is a single reading, not a list, as the interface
  // requires.
  Json accelerator_memory_used() override {
    std::optional<Json> card = query({"--showmeminfo", "vram"});
    if (!card) return unavailable();
    auto it = card->find("VRAM Total Used Memory (B)");
    if (it == card->end()) return unavailable();
    std::optional<double> bytes = read_number(*it);
    if (!bytes) return unavailable();
    return telemetry_reading(*bytes, "bytes", TELEMETRY_SCOPE_ACCELERATOR, "rocm-smi");
  }

 private:
  // The first card's object of `rocm-smi <arguments> --json`: the first
  // member, in document order, whose key begins with "card" in any case.
  std::optional<Json> query(std::vector<std::string> arguments) {
    auto tool = find_tool(sources_, "rocm-smi");
    if (!tool) return std::nullopt;
    arguments.insert(arguments.begin(), *tool);
    arguments.push_back("--json");
    auto out = run_raw(sources_, arguments, TELEMETRY_QUERY_TIMEOUT_SECONDS);
    if (!out || trim(*out).empty()) return std::nullopt;
    Json document;
    try {
      document = parse_json(*out);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    if (!document.is_object()) return std::nullopt;
    for (const auto& [key, value] : document.items()) {
      // rfind at position 0 is a prefix test. If the first card member is not an object, no later
      // card is tried.
      if (lower(key).rfind("card", 0) == 0) {
        if (!value.is_object()) return std::nullopt;
        return value;
      }
    }
    return std::nullopt;
  }

  static Json listed(double value, std::string_view unit) {
    return Json::array({telemetry_reading(value, unit, TELEMETRY_SCOPE_ACCELERATOR, "rocm-smi")});
  }

  // Held by value, but the runner pointer inside it is still not owned and must outlive this
  // source.
  SystemSources sources_;
};

}  // namespace

std::unique_ptr<TelemetrySource> amd_telemetry(const SystemSources& sources) {
  return std::make_unique<AmdTelemetry>(sources);
}

}  // namespace brisvane
