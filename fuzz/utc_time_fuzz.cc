// Fuzzes the reader of recorded UTC times: any bytes are either refused or
// give a time that our own writer prints and the reader takes back to the
// same microsecond.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brisvane_bench/core/ids.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto micros = brisvane::parse_utc_iso_micros(text);
  if (!micros) return 0;
  // The writer takes a system clock time, whose nanosecond count spans only
  // the years 1678-2261: check the round trip for 1700-2199.
  constexpr int64_t kSecond = 1000000;
  if (*micros < -8520336000 * kSecond || *micros >= 7258118400 * kSecond) return 0;
  const brisvane::SystemTime t{std::chrono::microseconds(*micros)};
  const auto again = brisvane::parse_utc_iso_micros(brisvane::utc_iso(t));
  if (!again || *again != *micros) std::abort();
  return 0;
}
