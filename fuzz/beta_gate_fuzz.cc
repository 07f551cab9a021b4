// Fuzzes the gate record check: any JSON document is checked without an
// exception, and a platform's computed level is one of the four levels.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brisvane_bench/core/json.h"
#include "brisvane_bench/release/beta_gate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  brisvane::Json record;
  try {
    record = brisvane::parse_json(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const brisvane::ValueError&) {
    return 0;
  }
  brisvane::release::check_gate_record(record);
  for (const std::string& platform : brisvane::release::PLATFORMS) {
    const brisvane::Json& entry = brisvane::member_or_null(brisvane::member_or_null(record, "platforms"), platform);
    const std::string level = brisvane::release::level(platform, brisvane::member_or_null(entry, "criteria"));
    if (level != "NOT_READY" && level != "ENGINE_READY" && level != "UNSIGNED_BETA_BUILD_READY" &&
        level != "PUBLIC_BETA_READY") {
      std::abort();
    }
  }
  return 0;
}
