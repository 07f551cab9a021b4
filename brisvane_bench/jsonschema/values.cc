/*
 * Implements JSON Schema's value rules over Json: numeric comparison and equality that ignore the
 * integer/float distinction, a hash that agrees with that equality, multipleOf, code-point length,
 * nesting depth, and Python-style text for messages. Integers are widened to a 128-bit type so
 * signed and unsigned 64-bit values compare exactly with each other. Floats with no fractional
 * part join them on that exact path, and everything else falls back to doubles.
 */
#include "brisvane_bench/jsonschema/values.h"

#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "brisvane_bench/core/text.h"

namespace brisvane::jsonschema {
namespace {

// Holds both the int64 and uint64 ranges exactly, so mixed-sign comparisons and remainders cannot
// overflow.
__extension__ typedef __int128 Int128;

bool is_integer_type(const Json& v) { return v.is_number_integer(); }

Int128 as_int128(const Json& v) {
  if (v.is_number_unsigned()) return static_cast<Int128>(v.get<uint64_t>());
  return static_cast<Int128>(v.get<int64_t>());
}

// A float with no fractional part that fits in 64 bits, as an integer.
bool float_as_integer(double d, Int128* out) {
  // Rejects NaN, infinities, fractions and magnitudes of 1.8e19 or more, which keeps the
  // conversion inside the range the integer path handles.
  if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) >= 1.8e19) return false;
  *out = static_cast<Int128>(d);
  return true;
}

bool numbers_equal(const Json& a, const Json& b) { return compare_numbers(a, b) == 0; }

// Equal sizes plus every key of |a| found in |b| with an equal value is enough, since keys are
// unique within an object.
bool objects_equal(const Json& a, const Json& b) {
  if (a.size() != b.size()) return false;
  for (auto it = a.begin(); it != a.end(); ++it) {
    auto other = b.find(it.key());
    if (other == b.end() || !schema_equal(it.value(), *other)) return false;
  }
  return true;
}

void repr_into(const Json& v, std::string* out);

// Items are separated by ", " and each key is followed by ": ". Keys are quoted like strings, and
// members appear in the Json's iteration order.
void repr_container(const Json& v, std::string* out) {
  bool first = true;
  if (v.is_array()) {
    out->push_back('[');
    for (const Json& item : v) {
      if (!first) out->append(", ");
      first = false;
      repr_into(item, out);
    }
    out->push_back(']');
    return;
  }
  out->push_back('{');
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!first) out->append(", ");
    first = false;
    out->append(python_repr(std::string_view(it.key())));
    out->append(": ");
    repr_into(it.value(), out);
  }
  out->push_back('}');
}

void repr_into(const Json& v, std::string* out) {
  switch (v.type()) {
    case Json::value_t::null: out->append("None"); return;
    case Json::value_t::boolean: out->append(v.get<bool>() ? "True" : "False"); return;
    case Json::value_t::number_integer: out->append(std::to_string(v.get<int64_t>())); return;
    case Json::value_t::number_unsigned: out->append(std::to_string(v.get<uint64_t>())); return;
    case Json::value_t::number_float: {
      double d = v.get<double>();
      // NaN and the infinities are spelled nan, inf and -inf; other floats go through
      // format_double.
      out->append(std::isnan(d) ? "nan" : std::isinf(d) ? (d > 0 ? "inf" : "-inf") : format_double(d));
      return;
    }
    case Json::value_t::string:
      out->append(python_repr(std::string_view(v.get_ref<const std::string&>())));
      return;
    case Json::value_t::array:
    case Json::value_t::object: repr_container(v, out); return;
    // Any other value type prints as None.
    default: out->append("None"); return;
  }
}

}  // namespace

// Example: the integer 9007199254740993 and the float 9007199254740992.0 both take the exact path
// and compare as 1, where a double comparison would call them equal. 0.5 against 1 falls back to
// doubles.
int compare_numbers(const Json& a, const Json& b) {
  Int128 x = 0, y = 0;
  bool ax = is_integer_type(a) ? (x = as_int128(a), true) : float_as_integer(a.get<double>(), &x);
  bool by = is_integer_type(b) ? (y = as_int128(b), true) : float_as_integer(b.get<double>(), &y);
  if (ax && by) return x < y ? -1 : x > y ? 1 : 0;
  double dx = a.get<double>(), dy = b.get<double>();
  return dx < dy ? -1 : dx > dy ? 1 : 0;
}

bool schema_equal(const Json& a, const Json& b) {
  // Numbers compare by value before the type check, so the integer 1 equals the float 1.0 although
  // their Json types differ. Booleans are not numbers here, so they fail the type check against
  // numbers.
  if (a.is_number() && b.is_number()) return numbers_equal(a, b);
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::array: {
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!schema_equal(a[i], b[i])) return false;
      }
      return true;
    }
    case Json::value_t::object: return objects_equal(a, b);
    // Null, booleans and strings compare with Json's own equality.
    default: return a == b;
  }
}

// Every integral number, whatever its Json type, hashes through the same integer path, so 1 and
// 1.0 hash alike; non-integral floats hash as doubles. Distinct seeds per type make, for example,
// an empty array (5) and an empty object (6) hash differently.
size_t schema_hash(const Json& v) {
  constexpr size_t kMix = 0x9e3779b97f4a7c15ull;
  switch (v.type()) {
    case Json::value_t::null: return 1;
    case Json::value_t::boolean: return v.get<bool>() ? 2 : 3;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: {
      Int128 i = 0;
      if (is_integer_type(v) || float_as_integer(v.get<double>(), &i)) {
        if (is_integer_type(v)) i = as_int128(v);
        return std::hash<long long>()(static_cast<long long>(i)) ^ 4;
      }
      return std::hash<double>()(v.get<double>());
    }
    case Json::value_t::string: return std::hash<std::string>()(v.get_ref<const std::string&>());
    case Json::value_t::array: {
      size_t h = 5;
      // Array hashes depend on order: each step multiplies the running value by kMix before adding
      // the next item.
      for (const Json& item : v) h = h * kMix + schema_hash(item);
      return h;
    }
    case Json::value_t::object: {
      size_t h = 6;  // member order must not matter: combine commutatively
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Each member contributes independently and the sum does not depend on order, so objects
        // with the same members in any order hash alike, matching objects_equal.
        h += std::hash<std::string>()(it.key()) * kMix ^ schema_hash(it.value());
      }
      return h;
    }
    default: return 0;
  }
}

bool is_integral(const Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && d == std::floor(d);
}

bool is_multiple_of(const Json& value, const Json& divisor) {
  if (is_integer_type(value) && is_integer_type(divisor)) {
    Int128 d = as_int128(divisor);
    // A zero divisor never counts as a match on the integer path. The Int128 remainder is exact
    // for any two 64-bit values.
    return d != 0 && as_int128(value) % d == 0;
  }
  // Example: 0.07 / 0.01 evaluates slightly above 7 in binary, within 1e-9 of 7, so it counts as a
  // multiple. The tolerance grows with |q| once |q| exceeds 1.
  double q = value.get<double>() / divisor.get<double>();
  // A zero float divisor gives an infinite or NaN quotient, which is rejected here.
  if (!std::isfinite(q)) return false;
  // Decimal divisors such as 0.01 are not exact in binary; accept a quotient
  // within rounding noise of a whole number.
  return std::fabs(q - std::nearbyint(q)) <= 1e-9 * std::max(1.0, std::fabs(q));
}

size_t code_point_length(std::string_view text) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é", encoded in two
  // bytes, counts once.
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

// Walks the tree depth-first with an explicit stack, so deeply nested input cannot overflow the
// call stack. Each container adds one level over its parent; scalars add none. Example: [[1]]
// gives 2. Once any container lies deeper than |limit|, the walk stops and returns limit + 1.
size_t nesting_depth(const Json& value, size_t limit) {
  struct Frame { const Json* v; size_t depth; };
  std::vector<Frame> stack{{&value, 0}};
  size_t deepest = 0;
  while (!stack.empty()) {
    Frame f = stack.back();
    stack.pop_back();
    if (!f.v->is_structured()) continue;
    deepest = std::max(deepest, f.depth + 1);
    if (deepest > limit) return deepest;
    for (const Json& child : *f.v) stack.push_back({&child, f.depth + 1});
  }
  return deepest;
}

std::string python_repr(const Json& value) {
  std::string out;
  repr_into(value, &out);
  return out;
}

std::string python_repr(std::string_view s) { return quote_literal(s); }

}  // namespace brisvane::jsonschema
