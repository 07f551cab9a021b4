// Fuzzes the strict JSON loader of source evidence: any bytes either parse
// or fail with SourceError; nothing else may escape.
#include <cstdint>
#include <string>

#include "brisvane_bench/evidence/source.h"
#include "brisvane_bench/evidence/trace.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  try {
    const brisvane::Json doc = brisvane::evidence::parse_source_json("fuzz.json", bytes);
    // What parsed must serialize in the comparison form and round-trip.
    const std::string canonical = brisvane::evidence::canonical_json(doc);
    if (brisvane::evidence::canonical_json(brisvane::parse_json(canonical)) != canonical) __builtin_trap();
  } catch (const brisvane::SourceError&) {
  }
  return 0;
}
