/*
 * Scrubs paths from text by running the four path patterns in turn, each pass rewriting the
 * previous pass's output. Because of this, a later pattern never sees text an earlier one already
 * replaced. Each match becomes the local-path token plus the punctuation the match swallowed at
 * its end, and replacements is summed across all passes.
 */
#include "brisvane_bench/evidence/scrub.h"

#include "brisvane_bench/evidence/regex.h"

namespace brisvane::evidence {
namespace {

// A greedy path pattern swallows the punctuation that closes a sentence or a
// parenthesis; it is handed back after the token.
size_t trailing_punctuation(std::string_view match) {
  // Counts from the end of the match; for "/tmp/x)." it stops at 'x' and returns 2.
  size_t n = 0;
  while (n < match.size() && std::string_view(".,;:)]").find(match[match.size() - 1 - n]) !=
                                 std::string_view::npos) {
    ++n;
  }
  return n;
}

std::string replace_all(const Regex& pattern, const std::string& text, int* count) {
  std::string out;
  size_t last = 0;
  for (const auto& m : pattern.find_all(text)) {
    const std::string_view match(text.data() + m.begin, m.end - m.begin);
    out.append(text, last, m.begin - last);
    out += LOCAL_PATH_TOKEN;
    // Appends the suffix that trailing_punctuation counted, so "/tmp/x)." becomes
    // "<local-path>).".
    out += match.substr(match.size() - trailing_punctuation(match));
    last = m.end;
    ++*count;
  }
  out.append(text, last, std::string::npos);
  return out;
}

}  // namespace

ScrubResult scrub_text(std::string_view text) {
  // Static, so the patterns are compiled once on the first call and reused by every later call.
  static const Regex patterns[] = {Regex(UNC_PATH_PATTERN), Regex(WINDOWS_PATH_PATTERN),
                                   Regex(HOME_PATH_PATTERN), Regex(POSIX_PATH_PATTERN)};
  ScrubResult result{valid_utf8(text), 0};
  for (const auto& pattern : patterns) result.text = replace_all(pattern, result.text, &result.replacements);
  return result;
}

}  // namespace brisvane::evidence
