/*
 * Parses and writes JSON with stricter and more predictable rules than the library's defaults.
 * Before nlohmann's parser runs, the text is checked for a byte-order mark, for ill-formed UTF-8
 * and for excessive nesting. Library exceptions are then mapped to JsonError kinds. Output goes
 * through a small recursive Writer driven by a JsonStyle (indent, compact separators, sorted keys,
 * ASCII-only escapes, CRLF line ends), with strings escaped by append_quoted and doubles formatted
 * by format_double. The style factories at the end fix the combinations used for pretty files,
 * hashing, comparison and single-line output.
 */
#include "brisvane_bench/core/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

namespace brisvane {
namespace {

// Length of the well-formed UTF-8 sequence at |s[i]|, or 0 if ill-formed.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  // Requires i < s.size(). Lead bytes C0, C1 and F5 to FF are rejected outright. The narrowed
  // second-byte range rejects overlong forms and surrogates: ED A0 80 fails because A0 is above
  // 9F.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no UTF-16 surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as ill-formed.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

// Finds a bare NaN, Infinity or -Infinity outside string literals. Only
// consulted after the parser failed, to phrase the error precisely.
std::string find_bare_constant(std::string_view text) {
  // Skips string contents, stepping over the character after a backslash so an escaped quote does
  // not end the string. At a '-' the "-Infinity" entry matches before the scan can reach the 'I'.
  // Text such as "NaNx" also matches, which is enough for choosing an error message.
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
      continue;
    }
    for (std::string_view constant : {"NaN", "Infinity", "-Infinity"}) {
      if (text.substr(i, constant.size()) == constant) return std::string(constant);
    }
  }
  return {};
}

// Position of the first bracket that opens more than kJsonMaxDepth nested
// arrays and objects, or npos. A plain scan: the depth of outside text must
// never become the depth of a call stack, here or in any later walk.
size_t excess_nesting_at(std::string_view text) {
  // A closer at depth 0 is ignored, so stray ']' characters cannot push the count below zero and
  // hide deeper nesting later in the text.
  bool in_string = false;
  size_t depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kJsonMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::string_view::npos;
}

const char* kHex = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned code_unit) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code_unit >> shift) & 0xF];
}

// Expects n from utf8_sequence_length for an already validated sequence of 2 to 4 bytes. The
// default branch handles 4.
uint32_t decode_utf8(std::string_view s, size_t i, size_t n) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  switch (n) {
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) |
             (b(i + 3) & 0x3F);
  }
}

void append_quoted(std::string& out, std::string_view text, bool ensure_ascii) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) append_u_escape(out, c);
          else out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      // nlohmann values built from outside bytes may hold anything; write
      // the replacement character rather than invalid output.
      if (ensure_ascii) append_u_escape(out, 0xFFFD);
      else out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    if (!ensure_ascii) {
      out.append(text.substr(i, n));
    } else {
      uint32_t cp = decode_utf8(text, i, n);
      if (cp >= 0x10000) {
        cp -= 0x10000;
        append_u_escape(out, 0xD800 + (cp >> 10));
        append_u_escape(out, 0xDC00 + (cp & 0x3FF));
      } else {
        append_u_escape(out, cp);
      }
    }
    i += n;
  }
  out += '"';
}

// Writes one value recursively, so the call depth follows the nesting of the value. A negative
// indent keeps the output on one line, and an indent of 0 or more puts each member on its own
// line.
class Writer {
 public:
  Writer(const JsonStyle& style, std::string& out) : style_(style), out_(out) {}

  void write(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::null: out_ += "null"; break;
      case Json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
      // Integers go through std::to_string and are exact. Only floats go through format_double.
      case Json::value_t::number_integer: out_ += std::to_string(v.get<int64_t>()); break;
      case Json::value_t::number_unsigned: out_ += std::to_string(v.get<uint64_t>()); break;
      case Json::value_t::number_float: out_ += format_double(v.get<double>()); break;
      case Json::value_t::string:
        append_quoted(out_, v.get_ref<const std::string&>(), style_.ensure_ascii);
        break;
      case Json::value_t::array: write_array(v, depth); break;
      case Json::value_t::object: write_object(v, depth); break;
      // These two types have no JSON text, so writing them throws ValueError instead of producing
      // invalid output.
      case Json::value_t::binary:
      case Json::value_t::discarded:
        throw ValueError("value is not representable as JSON");
    }
  }

 private:
  void newline(int depth) {
    out_ += style_.crlf ? "\r\n" : "\n";
    // Indentation is depth times style_.indent spaces, so depth 2 at indent 2 gives four.
    out_.append(static_cast<size_t>(depth * style_.indent), ' ');
  }
  void separator(int depth) {
    if (style_.indent >= 0) {
      out_ += ',';
      newline(depth);
    } else {
      // compact only affects one-line output. In indented output the comma is always followed by a
      // newline.
      out_ += style_.compact ? "," : ", ";
    }
  }

  void write_array(const Json& v, int depth) {
    // Empty containers are written as "[]" or "{}" even in indented style, with no inner newline.
    if (v.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) separator(depth + 1);
      else if (style_.indent >= 0) newline(depth + 1);
      first = false;
      write(item, depth + 1);
    }
    if (style_.indent >= 0) newline(depth);
    out_ += ']';
  }

  void write_object(const Json& v, int depth) {
    if (v.empty()) {
      out_ += "{}";
      return;
    }
    // Pointers avoid copying keys and values while sorting. Without sort_keys, members are written
    // in the value's own iteration order.
    std::vector<std::pair<const std::string*, const Json*>> members;
    members.reserve(v.size());
    for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(&it.key(), &it.value());
    if (style_.sort_keys) {
      // Byte order of UTF-8 equals code-point order.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return *a.first < *b.first; });
    }
    out_ += '{';
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) separator(depth + 1);
      else if (style_.indent >= 0) newline(depth + 1);
      first = false;
      append_quoted(out_, *key, style_.ensure_ascii);
      // ":" is used only when the output is both compact and single-line. Indented output always
      // uses ": ".
      out_ += (style_.compact && style_.indent < 0) ? ":" : ": ";
      write(*value, depth + 1);
    }
    if (style_.indent >= 0) newline(depth);
    out_ += '}';
  }

  const JsonStyle& style_;
  std::string& out_;
};

}  // namespace

// Numbers compare by value across types. 1 equals 1.0, and a negative signed value never equals an
// unsigned one. Object members are matched by key whatever their order, while array elements are
// compared position by position. Everything else falls back to operator==.
bool json_equal_ignoring_order(const Json& a, const Json& b) {
  if (a.is_number() && b.is_number()) {
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<uint64_t>() == b.get<uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const Json& u = a.is_number_unsigned() ? a : b;
      const Json& s = a.is_number_unsigned() ? b : a;
      return s.get<int64_t>() >= 0 && static_cast<uint64_t>(s.get<int64_t>()) == u.get<uint64_t>();
    }
    return a.get<int64_t>() == b.get<int64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !json_equal_ignoring_order(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!json_equal_ignoring_order(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

bool is_valid_utf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each ill-formed byte becomes one U+FFFD (EF BF BD), so a lone trailing C3 turns into three bytes
// while valid sequences are copied unchanged.
std::string sanitize_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// Builds the value as the library's own parser does, except that an integer
// literal too large for 64 bits is kept as its digits instead of becoming
// an approximate float.
class BigIntegerKeeper {
 public:
  // The library's DOM builder does the actual building. Its true argument makes it throw on a
  // parse error, so parse_json's catch clauses also see errors from this path.
  explicit BigIntegerKeeper(Json& result) : dom_(result, true) {}
  using string_t = Json::string_t;
  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  // A literal without '.', 'e' or 'E' that still arrives as a float can only be an integer too
  // large for 64 bits. It is stored as a JSON string of its exact digits, sign included:
  // 18446744073709551616 becomes "18446744073709551616".
  bool number_float(Json::number_float_t v, const string_t& literal) {
    if (literal.find_first_of(".eE") == string_t::npos) {
      string_t digits = literal;
      return dom_.string(digits);
    }
    return dom_.number_float(v, literal);
  }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
};

}  // namespace

// Large integers become approximate floats here, as in the library's own parser.
Json parse_json(std::string_view text) { return parse_json(text, false); }

// The checks run in a fixed order: BOM, then UTF-8, then nesting depth, and only then the library
// parser. Each failure is reported with its own JsonError kind before the parser can report it as
// a generic syntax error.
Json parse_json(std::string_view text, bool keep_big_integers) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    throw JsonError(JsonError::Kind::kByteOrderMark,
                    "Unexpected UTF-8 byte-order mark at the start of the text");
  }
  for (size_t i = 0; i < text.size();) {
    size_t n = utf8_sequence_length(text, i);
    if (n == 0) {
      throw JsonError(JsonError::Kind::kInvalidUtf8,
                      "invalid UTF-8 byte at position " + std::to_string(i));
    }
    i += n;
  }
  if (size_t at = excess_nesting_at(text); at != std::string_view::npos) {
    throw JsonError(JsonError::Kind::kSyntax, "JSON nested deeper than " + std::to_string(kJsonMaxDepth) +
                                                  " levels at position " + std::to_string(at));
  }
  try {
    if (!keep_big_integers) return Json::parse(text.begin(), text.end());
    Json result;
    BigIntegerKeeper keeper(result);
    Json::sax_parse(text.begin(), text.end(), &keeper);
    return result;
  } catch (const nlohmann::json::out_of_range& e) {
    // 406: a number literal that does not fit a finite double.
    throw JsonError(JsonError::Kind::kNonFiniteNumber, e.what());
  } catch (const nlohmann::json::exception& e) {
    // The text is rescanned for NaN or Infinity only after a failure, so an input like [NaN] is
    // reported as a non-finite constant rather than a plain syntax error.
    std::string constant = find_bare_constant(text);
    if (!constant.empty()) {
      throw JsonError(JsonError::Kind::kNonFiniteConstant,
                      "non-finite JSON constant: " + constant, constant);
    }
    throw JsonError(JsonError::Kind::kSyntax, e.what());
  }
}

std::string format_double(double value) {
  if (!std::isfinite(value)) {
    throw ValueError("Out of range float values are not JSON compliant");
  }
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci is "[-]d[.ddd]e(+|-)XX": split digits and exponent.
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading '+', so it is removed first.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out = negative ? "-" : "";
  const int ndigits = static_cast<int>(digits.size());
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    } else if (exponent + 1 >= ndigits) {
      out += digits;
      out.append(static_cast<size_t>(exponent + 1 - ndigits), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<size_t>(exponent + 1));
      out += '.';
      out += digits.substr(static_cast<size_t>(exponent + 1));
    }
    return out;
  }
  out += digits[0];
  if (ndigits > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char exp_buf[16];
  std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+',
                exponent < 0 ? -exponent : exponent);
  out += exp_buf;
  return out;
}

std::string json_quote(std::string_view text, bool ensure_ascii) {
  std::string out;
  append_quoted(out, text, ensure_ascii);
  return out;
}

// native_line_ends only has an effect on Windows. Elsewhere the output always uses "\n".
JsonStyle pretty_style(bool ensure_ascii, bool native_line_ends) {
  JsonStyle s;
  s.indent = 2;
  s.ensure_ascii = ensure_ascii;
  s.trailing_newline = true;
#ifdef _WIN32
  s.crlf = native_line_ends;
#else
  (void)native_line_ends;
#endif
  return s;
}

// Sorted keys and the compact separator make the bytes depend only on the content, not on member
// order, so equal values hash alike.
JsonStyle hashing_style() {
  JsonStyle s;
  s.sort_keys = true;
  s.compact = true;
  return s;
}

// Keys are sorted as for hashing, but the ", " and ": " separators are kept.
JsonStyle comparison_style() {
  JsonStyle s;
  s.sort_keys = true;
  return s;
}

JsonStyle one_line_style() {
  JsonStyle s;
  s.ensure_ascii = true;
  return s;
}

// The trailing line end follows style.crlf, the same as the line breaks inside the value.
std::string write_json(const Json& value, const JsonStyle& style) {
  std::string out;
  Writer(style, out).write(value, 0);
  if (style.trailing_newline) out += style.crlf ? "\r\n" : "\n";
  return out;
}

}  // namespace brisvane
