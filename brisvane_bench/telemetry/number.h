// Reading the numbers vendor tools print.
#ifndef BRISVANE_TELEMETRY_NUMBER_H_
#define BRISVANE_TELEMETRY_NUMBER_H_

#include <optional>
#include <string_view>

#include "brisvane_bench/core/json.h"

namespace brisvane::telemetry_detail {

// |text| as a whole decimal number ("45", "45.0", "-3.5", "1e3"), finite;
// nullopt for anything else ("[N/A]", "", "nan", "45 W").
std::optional<double> read_decimal(std::string_view text);

// A JSON number, or a string that read_decimal() accepts; finite only.
std::optional<double> read_number(const Json& value);

// "UNAVAILABLE" as a JSON value.
Json unavailable();

}  // namespace brisvane::telemetry_detail

#endif  // BRISVANE_TELEMETRY_NUMBER_H_
