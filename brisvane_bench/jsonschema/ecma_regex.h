// ECMA-262 regular expressions on PCRE2, as "pattern" and
// "patternProperties" need them (internal to the validator).
//
// The source is translated where the two dialects differ and PCRE2 can
// express the ECMA meaning: \d and \w and \b are ASCII-only, \s includes
// U+FEFF, "." stops at every line terminator, "$" only matches at the end,
// \uXXXX and \u{X} escapes, "[]" and "[^]". Matching searches (unanchored).
#ifndef BRISVANE_JSONSCHEMA_ECMA_REGEX_H_
#define BRISVANE_JSONSCHEMA_ECMA_REGEX_H_

#include <string>
#include <string_view>

namespace brisvane::jsonschema {

class EcmaRegex {
 public:
  // Throws std::invalid_argument with PCRE2's description when |source| is
  // not a valid expression.
  explicit EcmaRegex(const std::string& source);
  ~EcmaRegex();
  EcmaRegex(const EcmaRegex&) = delete;
  EcmaRegex& operator=(const EcmaRegex&) = delete;

  // True when the expression matches somewhere in |subject|. A subject that
  // is not UTF-8, or a match that exceeds the backtracking limit, does not
  // match.
  bool search(std::string_view subject) const;

  const std::string& source() const { return source_; }

 private:
  std::string source_;
  void* code_ = nullptr;  // pcre2_code_8
};

// The PCRE2 form of an ECMA-262 expression (exposed for tests).
std::string translate_ecma_regex(std::string_view source);

}  // namespace brisvane::jsonschema

#endif  // BRISVANE_JSONSCHEMA_ECMA_REGEX_H_
