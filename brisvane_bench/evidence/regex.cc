/*
 * Wraps a PCRE2 pattern compiled for UTF-8 with Unicode character properties, offering a yes/no
 * search and a scan for every non-overlapping match with its capture groups. Both searches pass
 * PCRE2_NO_UTF_CHECK, so the text must already be valid UTF-8, which valid_utf8 supplies.
 */
#include "brisvane_bench/evidence/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>

#include "brisvane_bench/core/json.h"

namespace brisvane::evidence {

Regex::Regex(const std::string& pattern, bool caseless) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (caseless) options |= PCRE2_CASELESS;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                        &offset, nullptr);
  if (code_ == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    // A pattern that does not compile throws std::logic_error carrying the pattern and PCRE2's
    // message.
    throw std::logic_error("bad pattern " + pattern + ": " + reinterpret_cast<char*>(message));
  }
  // JIT makes the scan several times faster; without it matching still works.
  pcre2_jit_compile(static_cast<pcre2_code*>(code_), PCRE2_JIT_COMPLETE);
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

std::vector<Regex::Match> Regex::find_all(std::string_view text) const {
  auto* code = static_cast<pcre2_code*>(code_);
  // Match data is created per call and freed before returning, so no mutable state is shared
  // between calls on one Regex.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  std::vector<Match> matches;
  const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  size_t start = 0;
  while (start <= text.size()) {
    const int rc = pcre2_match(code, subject, text.size(), start, PCRE2_NO_UTF_CHECK, data, nullptr);
    // A negative code ends the scan, whether it means no further match or a matching error.
    if (rc < 0) break;
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    Match m{ov[0], ov[1], {}};
    // Groups are taken only up to the highest one that matched, as pcre2_match's return count
    // gives it.
    for (int g = 1; g < rc; ++g) m.groups.emplace_back(ov[2 * g], ov[2 * g + 1]);
    matches.push_back(std::move(m));
    // Resuming at the end of a non-empty match keeps matches from overlapping.
    if (ov[1] > ov[0]) {
      start = ov[1];
      continue;
    }
    // An empty match: step over one whole character.
    start = ov[1] + 1;
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
  }
  pcre2_match_data_free(data);
  return matches;
}

bool Regex::search(std::string_view text) const {
  auto* code = static_cast<pcre2_code*>(code_);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                             PCRE2_NO_UTF_CHECK, data, nullptr);
  pcre2_match_data_free(data);
  return rc >= 0;
}

std::string valid_utf8(std::string_view text) {
  return is_valid_utf8(text) ? std::string(text) : sanitize_utf8(text);
}

}  // namespace brisvane::evidence
