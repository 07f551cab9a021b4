/*
 * Turns values printed by vendor tools into finite doubles, rejecting partial, infinite or NaN
 * text, and supplies the "UNAVAILABLE" marker.
 */
#include "brisvane_bench/telemetry/number.h"

#include <charconv>
#include <cmath>
#include <string>

#include "brisvane_bench/schema/vocabulary.h"

namespace brisvane::telemetry_detail {

std::optional<double> read_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars takes "inf" and "nan"; a reading must be a real figure.
  double value = 0;
  // from_chars must consume every character, so "45 W" fails at the space. from_chars also rejects
  // leading whitespace and a leading '+'.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<double> read_number(const Json& value) {
  if (value.is_number()) {
    double v = value.get<double>();
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  }
  if (value.is_string()) return read_decimal(value.get_ref<const std::string&>());
  return std::nullopt;
}

Json unavailable() { return std::string(UNAVAILABLE); }

}  // namespace brisvane::telemetry_detail
