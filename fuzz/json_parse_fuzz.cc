// Fuzzes the strict JSON parser that reads every outside document (benchmark
// output, vendor tools, catalogue, policies): any bytes either parse or fail
// with JsonError; nothing else may escape, however deep the nesting. What
// parses must write and parse back to the same text.
#include <cstdint>
#include <string>

#include "brisvane_bench/core/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  brisvane::Json value;
  try {
    value = brisvane::parse_json(bytes);
  } catch (const brisvane::JsonError&) {
    return 0;
  }
  const std::string text = brisvane::write_json(value, brisvane::hashing_style());
  if (brisvane::write_json(brisvane::parse_json(text), brisvane::hashing_style()) != text) __builtin_trap();
  return 0;
}
