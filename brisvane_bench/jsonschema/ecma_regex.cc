/*
 * Rewrites an ECMA-262 pattern into PCRE2 syntax and wraps the compiled PCRE2 code.
 * translate_ecma_regex walks the source once, tracking whether it is inside a character class, and
 * hands every backslash to translate_escape, which uses translate_unicode_escape and
 * short_property_name. The constructor compiles the rewritten text in UTF and UCP mode. search
 * then matches it under a backtracking limit, using match data kept per thread.
 */
#include "brisvane_bench/jsonschema/ecma_regex.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <stdexcept>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace brisvane::jsonschema {
namespace {

// ASCII word set, used bare inside a class and wrapped in brackets outside one; under PCRE2_UCP
// the native \w, \d and \b would be Unicode-wide.
constexpr const char* kAsciiWord = "A-Za-z0-9_";
// ECMA \b as lookarounds on the ASCII word set: a boundary has a word character on exactly one
// side.
constexpr const char* kBoundary =
    "(?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|(?<![A-Za-z0-9_])(?=[A-Za-z0-9_]))";
// ECMA \B: word characters on both sides or on neither.
constexpr const char* kNonBoundary =
    "(?:(?<=[A-Za-z0-9_])(?=[A-Za-z0-9_])|(?<![A-Za-z0-9_])(?![A-Za-z0-9_]))";

// Backtracking budget per match, so that a hostile pattern cannot stall
// validation.
constexpr uint32_t kMatchLimit = 1'000'000;

// Parses all of |digits| as hexadecimal; empty input, any non-hex character or a value too large
// for uint32_t gives false.
bool hex_value(std::string_view digits, uint32_t* out) {
  if (digits.empty()) return false;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out, 16);
  return ec == std::errc() && ptr == digits.data() + digits.size();
}

// Emits PCRE2's braced form, e.g. 0x41 becomes "\x{41}"; 24 bytes hold any 32-bit value.
std::string code_point_escape(uint32_t cp) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(cp));
  return buf;
}

// Handles "\u...", returning the number of source characters consumed after
// the backslash, or 0 when it is not a well-formed escape.
size_t translate_unicode_escape(std::string_view s, size_t i, std::string* out) {
  uint32_t cp = 0;
  if (s.substr(i + 1, 1) == "{") {
    size_t close = s.find('}', i + 2);
    if (close == std::string_view::npos || !hex_value(s.substr(i + 2, close - i - 2), &cp)) return 0;
    *out += code_point_escape(cp);
    return close - i + 1;
  }
  if (!hex_value(s.substr(i + 1, 4), &cp) || s.substr(i + 1, 4).size() != 4) return 0;
  uint32_t low = 0;
  if (cp >= 0xd800 && cp <= 0xdbff && s.substr(i + 5, 2) == "\\u" &&
      hex_value(s.substr(i + 7, 4), &low) && low >= 0xdc00 && low <= 0xdfff) {
    *out += code_point_escape(0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00));
    return 11;
  }
  *out += code_point_escape(cp);
  // A lone surrogate or any other value uses the 'u' plus four digits.
  return 5;
}

// ECMA spells Unicode properties with long names ("Letter",
// "General_Category=Decimal_Number"); PCRE2 wants the short ones.
std::string short_property_name(std::string_view name) {
  static const std::pair<const char*, const char*> kNames[] = {
      {"Letter", "L"}, {"Cased_Letter", "L&"}, {"Uppercase_Letter", "Lu"}, {"Lowercase_Letter", "Ll"},
      {"Titlecase_Letter", "Lt"}, {"Modifier_Letter", "Lm"}, {"Other_Letter", "Lo"}, {"Mark", "M"},
      {"Combining_Mark", "M"}, {"Nonspacing_Mark", "Mn"}, {"Spacing_Mark", "Mc"}, {"Enclosing_Mark", "Me"},
      {"Number", "N"}, {"Decimal_Number", "Nd"}, {"digit", "Nd"}, {"Letter_Number", "Nl"},
      {"Other_Number", "No"}, {"Punctuation", "P"}, {"punct", "P"}, {"Connector_Punctuation", "Pc"},
      {"Dash_Punctuation", "Pd"}, {"Open_Punctuation", "Ps"}, {"Close_Punctuation", "Pe"},
      {"Initial_Punctuation", "Pi"}, {"Final_Punctuation", "Pf"}, {"Other_Punctuation", "Po"},
      {"Symbol", "S"}, {"Math_Symbol", "Sm"}, {"Currency_Symbol", "Sc"}, {"Modifier_Symbol", "Sk"},
      {"Other_Symbol", "So"}, {"Separator", "Z"}, {"Space_Separator", "Zs"}, {"Line_Separator", "Zl"},
      {"Paragraph_Separator", "Zp"}, {"Other", "C"}, {"Control", "Cc"}, {"cntrl", "Cc"},
      {"Format", "Cf"}, {"Surrogate", "Cs"}, {"Private_Use", "Co"}, {"Unassigned", "Cn"}};
  // At most one prefix is stripped, so "gc=Lu" becomes "Lu" and "Script=Greek" becomes "Greek";
  // names not in the table pass through unchanged.
  for (std::string_view prefix : {"General_Category=", "gc=", "Script=", "sc=", "Script_Extensions=", "scx="}) {
    if (name.substr(0, prefix.size()) == prefix) {
      name.remove_prefix(prefix.size());
      break;
    }
  }
  for (const auto& [long_name, short_name] : kNames) {
    if (name == long_name) return short_name;
  }
  return std::string(name);
}

// Translates the escape at s[i] == '\\'; returns the index after it.
size_t translate_escape(std::string_view s, size_t i, bool in_class, std::string* out) {
  // A trailing backslash is copied as is and left for pcre2_compile to reject.
  if (i + 1 >= s.size()) {
    out->push_back('\\');
    return i + 1;
  }
  char c = s[i + 1];
  switch (c) {
    // Inside a class the expansion has no brackets so it merges into the enclosing class, e.g.
    // "[\d_]" becomes "[0-9_]".
    case 'd': *out += in_class ? "0-9" : "[0-9]"; return i + 2;
    case 'D': *out += in_class ? "\\D" : "[^0-9]"; return i + 2;
    case 'w': *out += in_class ? kAsciiWord : std::string("[") + kAsciiWord + "]"; return i + 2;
    case 'W': *out += in_class ? "\\W" : std::string("[^") + kAsciiWord + "]"; return i + 2;
    // ECMA whitespace also includes U+FEFF, which is added to PCRE2's \s.
    case 's': *out += in_class ? "\\s\\x{feff}" : "[\\s\\x{feff}]"; return i + 2;
    case 'S': *out += in_class ? "\\S" : "[^\\s\\x{feff}]"; return i + 2;
    // Inside a class \b means backspace in both dialects, so it is copied.
    case 'b': *out += in_class ? "\\b" : kBoundary; return i + 2;
    case 'B': *out += in_class ? "\\B" : kNonBoundary; return i + 2;
    case 'p':
    case 'P': {
      // Without a following "{...}" the escape falls through and is copied as written.
      size_t close = s.substr(i + 2, 1) == "{" ? s.find('}', i + 3) : std::string_view::npos;
      if (close == std::string_view::npos) break;
      *out += std::string("\\") + c + "{" + short_property_name(s.substr(i + 3, close - i - 3)) + "}";
      return close + 1;
    }
    case 'u': {
      size_t used = translate_unicode_escape(s, i + 1, out);
      if (used > 0) return i + 1 + used;
      break;
    }
    default: break;
  }
  // Any other escape, such as "\." or a back-reference, is copied unchanged.
  out->push_back('\\');
  out->push_back(c);
  return i + 2;
}

}  // namespace

std::string translate_ecma_regex(std::string_view s) {
  std::string out;
  bool in_class = false;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '\\') {
      i = translate_escape(s, i, in_class, &out);
    } else if (in_class) {
      if (c == ']') in_class = false;
      // An unescaped '[' inside a class is escaped so PCRE2 does not read "[:" as the start of a
      // POSIX class such as "[:alpha:]".
      if (c == '[') out.push_back('\\');  // a literal '[' inside a class
      out.push_back(c);
      ++i;
    } else if (s.substr(i, 2) == "[]") {
      out += "(?!)";
      i += 2;
    } else if (s.substr(i, 3) == "[^]") {
      out += "[\\s\\S]";
      i += 3;
    } else if (c == '[') {
      in_class = true;
      out.push_back(c);
      ++i;
      if (i < s.size() && s[i] == '^') out.push_back(s[i++]);
      if (i < s.size() && s[i] == ']') {  // ECMA: "[]..." never starts with a literal ']'
        out += "\\]";
        ++i;
      }
    } else if (c == '.') {
      // ECMA "." excludes all four line terminators, not only "\n".
      out += "[^\\n\\r\\x{2028}\\x{2029}]";
      ++i;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

EcmaRegex::EcmaRegex(const std::string& source) : source_(source) {
  std::string translated = translate_ecma_regex(source);
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_DOLLAR_ENDONLY keeps "$" from matching before a final newline; PCRE2_UTF makes the
  // pattern and every subject be checked as UTF-8.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset,
                                   nullptr);
  // The error code becomes PCRE2's message text; the error offset is not reported.
  if (code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    throw std::invalid_argument(reinterpret_cast<const char*>(message));
  }
  // A failed JIT compile is ignored; pcre2_match runs JIT code only when it exists.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // the interpreter remains when JIT is missing
  code_ = code;
}

EcmaRegex::~EcmaRegex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

bool EcmaRegex::search(std::string_view subject) const {
  struct MatchState {
    // One ovector pair suffices because only whether a match exists is used.
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    MatchState() { pcre2_set_match_limit(context, kMatchLimit); }
    ~MatchState() {
      pcre2_match_data_free(data);
      pcre2_match_context_free(context);
    }
  };
  // Built once per thread and shared by every EcmaRegex on that thread, so concurrent searches
  // never share match data.
  thread_local MatchState state;
  int rc = pcre2_match(static_cast<pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                       subject.size(), 0, 0, state.data, state.context);
  // Zero still means a match (the ovector was too small); negative codes cover no match, the
  // exceeded limit and a subject that is not UTF-8.
  return rc >= 0;
}

}  // namespace brisvane::jsonschema
