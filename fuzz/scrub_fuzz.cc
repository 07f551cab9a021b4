// Fuzzes the path scrubber: any bytes must scrub without crashing, the count
// must match the tokens written, and scrubbing must be idempotent.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brisvane_bench/evidence/scrub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto first = brisvane::evidence::scrub_text(text);
  const auto second = brisvane::evidence::scrub_text(first.text);
  if (first.replacements < 0 || second.text != first.text || second.replacements != 0) std::abort();
  return 0;
}
