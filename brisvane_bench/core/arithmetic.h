// Arithmetic on sizes and counts that come from outside (catalogue pins,
// policy values, device reports): results saturate at the ends of int64_t
// instead of wrapping, so an absurd input gives an absurdly large (or small)
// answer rather than a plausible wrong one.
#ifndef BRISVANE_CORE_ARITHMETIC_H_
#define BRISVANE_CORE_ARITHMETIC_H_

#include <cmath>
#include <cstdint>
#include <limits>

namespace brisvane {

// a + b, held at INT64_MAX or INT64_MIN when the true sum is beyond them.
inline int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// |value| truncated toward zero, held within int64_t; NaN gives 0.
inline int64_t saturating_int64(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double; every double below it converts safely.
  if (value >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

}  // namespace brisvane

#endif  // BRISVANE_CORE_ARITHMETIC_H_
