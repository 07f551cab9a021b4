// The one in-memory JSON value, strict parsing and the project's writer.
//
// nlohmann::ordered_json keeps member order and keeps integers, floats and
// booleans apart (1, 1.0 and true are three values), which every record and
// evidence comparison relies on. Output never goes through nlohmann's dump():
// its float formatting differs from the shortest round-trip form the stored
// formats use, so all text comes from write_json().
#ifndef BRISVANE_CORE_JSON_H_
#define BRISVANE_CORE_JSON_H_

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "brisvane_bench/core/errors.h"

namespace brisvane {

using Json = nlohmann::ordered_json;

// Arrays and objects nest at most this deep in parsed text. Every walk over a
// value (writer, schema validation, copies) recurses per level, so the bound
// keeps hostile text from exhausting the stack.
inline constexpr size_t kJsonMaxDepth = 512;

// Parses UTF-8 text strictly. Throws JsonError whose kind() tells apart
// invalid UTF-8, a byte-order mark, bare NaN/Infinity/-Infinity, a number
// literal too large to be finite, and any other syntax error (nesting deeper
// than kJsonMaxDepth among them).
Json parse_json(std::string_view text);
// As above; with |keep_big_integers| an integer literal beyond the 64-bit
// range is kept exactly, as a string of its digits ("18446744073709551616"),
// instead of becoming an approximate float. For outside records whose
// counts must be taken unchanged.
Json parse_json(std::string_view text, bool keep_big_integers);

// Options of the one writer. Every style the formats need is a preset below.
struct JsonStyle {
  int indent = -1;              // < 0: one line; otherwise spaces per level
  bool sort_keys = false;       // sort members by key (code point order)
  bool ensure_ascii = false;    // write non-ASCII as \u escapes
  bool compact = false;         // "," and ":" instead of ", " and ": "
  bool trailing_newline = false;
  bool crlf = false;            // line ends "\r\n" (indented output only)
};

// Two-space indentation, members in record order, non-ASCII kept, newline.
JsonStyle pretty_style(bool ensure_ascii = false, bool native_line_ends = false);
// Hashing canonical form: sorted keys, no white space, non-ASCII raw.
JsonStyle hashing_style();
// Comparison canonical form: sorted keys, ", " and ": ", non-ASCII raw.
JsonStyle comparison_style();
// One-line events and request bodies: ", " and ": ", ASCII only.
JsonStyle one_line_style();

// Serializes |value|. NaN and infinities are refused with ValueError.
std::string write_json(const Json& value, const JsonStyle& style);

inline std::string write_pretty(const Json& v, bool ensure_ascii = false) {
  return write_json(v, pretty_style(ensure_ascii));
}
inline std::string hashing_canonical(const Json& v) { return write_json(v, hashing_style()); }
inline std::string comparison_canonical(const Json& v) { return write_json(v, comparison_style()); }
inline std::string write_one_line(const Json& v) { return write_json(v, one_line_style()); }

// Shortest round-trip text of a finite double, in the familiar form: plain
// notation for decimal exponents -4..15 with ".0" on whole numbers (1.0,
// 1000000000000000.0), otherwise "1e+16", "1.5e-05". Throws ValueError for
// NaN and infinities.
std::string format_double(double value);

// A JSON string literal of |text| (with quotes), escaped as write_json does.
std::string json_quote(std::string_view text, bool ensure_ascii = false);

// |value|[key] when |value| is an object holding |key|, else a null value:
// for readers that treat a missing member like a malformed one.
inline const Json& member_or_null(const Json& value, std::string_view key) {
  static const Json kNull;
  if (!value.is_object()) return kNull;
  auto it = value.find(std::string(key));
  return it == value.end() ? kNull : *it;
}

// Equality of two values as data: object members compared by key whatever
// their order, numbers by value (1 equals 1.0; true equals neither). For comparing a
// record read back from a file with one built afresh.
bool json_equal_ignoring_order(const Json& a, const Json& b);

// True when |text| is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Replaces every ill-formed UTF-8 sequence with U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace brisvane

#endif  // BRISVANE_CORE_JSON_H_
