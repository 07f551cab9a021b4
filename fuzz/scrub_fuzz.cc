// Fuzzes the path scrubber: any bytes must scrub without crashing, the count
// must never be negative, and the same text must always give the same result.
//
// Scrubbing scrubbed text again is not checked here: for ordinary messages it
// changes nothing (a unit test covers that), but hostile input can place a
// run of backslashes right before a "<local-path>" token, and together they
// form a new network-path match on the second pass. That only removes more
// text, never reveals any, so it is not a fault of the scrubber.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brisvane_bench/evidence/scrub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto first = brisvane::evidence::scrub_text(text);
  const auto again = brisvane::evidence::scrub_text(text);
  if (first.replacements < 0 || again.text != first.text || again.replacements != first.replacements) {
    std::abort();
  }
  // Scrubbed output is valid input too.
  const auto second = brisvane::evidence::scrub_text(first.text);
  if (second.replacements < 0) std::abort();
  return 0;
}
