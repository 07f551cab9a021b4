// A small PCRE2 wrapper for the evidence patterns: compiled once with UTF and
// UCP, matched with fresh match data per call so one Regex may be shared
// between threads.
#ifndef BRISVANE_EVIDENCE_REGEX_H_
#define BRISVANE_EVIDENCE_REGEX_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisvane::evidence {

class Regex {
 public:
  // Compiles |pattern|; a broken pattern is a programming error and throws
  // std::logic_error.
  explicit Regex(const std::string& pattern, bool caseless = false);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Non-overlapping matches, left to right, as [begin, end) byte offsets,
  // each with the offsets of its capture groups. REQUIRES: |text| is
  // well-formed UTF-8.
  struct Match {
    size_t begin = 0, end = 0;
    std::vector<std::pair<size_t, size_t>> groups;
  };
  std::vector<Match> find_all(std::string_view text) const;
  bool search(std::string_view text) const;

 private:
  void* code_;
};

// |text| itself when well-formed UTF-8, else with U+FFFD substitutions.
std::string valid_utf8(std::string_view text);

}  // namespace brisvane::evidence

#endif  // BRISVANE_EVIDENCE_REGEX_H_
