// Value semantics of JSON Schema over the project's JSON value, and the
// Python-style rendering of values in messages (internal to the validator).
#ifndef BRISVANE_JSONSCHEMA_VALUES_H_
#define BRISVANE_JSONSCHEMA_VALUES_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "brisvane_bench/core/json.h"

namespace brisvane::jsonschema {

// Schema equality: numbers compare by value (1 == 1.0), booleans are never
// numbers, objects compare regardless of member order.
bool schema_equal(const Json& a, const Json& b);

// A hash consistent with schema_equal.
size_t schema_hash(const Json& value);

// True when |value| is a number with no fractional part (1 and 1.0).
bool is_integral(const Json& value);

// Compares two numbers by value: negative, zero or positive. Integers are
// compared exactly; anything involving a float compares as doubles.
int compare_numbers(const Json& a, const Json& b);

// True when |value| is a multiple of |divisor| (> 0).
bool is_multiple_of(const Json& value, const Json& divisor);

// Number of Unicode code points in UTF-8 |text|.
size_t code_point_length(std::string_view text);

// Nesting depth of |value| (a scalar is 0, "[]" is 1), without recursion;
// stops counting past |limit|.
size_t nesting_depth(const Json& value, size_t limit);

// Python-style rendering: 'text', True, False, None, [1, 2], {'a': 1};
// text is quoted with quote_literal() of core/text.h.
std::string python_repr(const Json& value);
std::string python_repr(std::string_view text);

}  // namespace brisvane::jsonschema

#endif  // BRISVANE_JSONSCHEMA_VALUES_H_
