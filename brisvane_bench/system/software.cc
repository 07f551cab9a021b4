/*
 * Finds llama-bench, runs it with --version, turns its mixed output into a runtime record, and
 * asks the vendors' driver tools for their versions. The text is scanned with a hand-written
 * Cursor. find_version_line tries each "version:" occurrence until one has the full
 * version/build/commit shape, and backends_loaded gathers the words between "loaded " and "
 * backend from" into a sorted set. runtime_record assembles the four members and puts "UNKNOWN" in
 * any part not found, so the parse path and every failure path give one shape. Every tool call
 * goes through the runner in SystemSources.
 */
#include "brisvane_bench/system/software.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <set>
#include <vector>

#include "brisvane_bench/core/text.h"
#include "brisvane_bench/schema/vocabulary.h"
#include "brisvane_bench/system/observe.h"

namespace brisvane {
namespace {

using namespace system_detail;

// The class \s of the version line's pattern.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
// Only lowercase hex counts, so a commit printed in capitals fails the whole version line and
// leaves all three version members "UNKNOWN".
bool is_lower_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f'); }

// A cursor over the text; each step either consumes what it expects or
// reports false. Written by hand rather than with a regular expression so
// that no input, however long, can make the matcher recurse deeply.
struct Cursor {
  std::string_view text;
  size_t pos;
  void spaces() {
    while (pos < text.size() && is_space(text[pos])) ++pos;
  }
  // substr clips at the end of the text, so a word running past it compares unequal and the cursor
  // stays where it was.
  bool literal(std::string_view word) {
    if (text.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }
  // Consumes the longest run of characters that satisfy pred. An empty run is a failure and leaves
  // pos unchanged.
  template <typename Pred>
  std::optional<std::string> run_of(Pred pred) {
    size_t start = pos;
    while (pos < text.size() && pred(text[pos])) ++pos;
    if (pos == start) return std::nullopt;
    return std::string(text.substr(start, pos - start));
  }
};

struct VersionLine {
  std::string version, build, commit;
};

// Example: "version: b1 (build 4123, commit 1a2b3c)" gives "b1", "4123" and "1a2b3c". Spaces are
// allowed after "(build" and after the comma, but none may come between the digits and "," or
// between the hex and ")".
std::optional<VersionLine> match_version_at(std::string_view text, size_t at) {
  Cursor c{text, at};
  VersionLine v;
  if (!c.literal("version:")) return std::nullopt;
  c.spaces();
  // The token stops at whitespace or '(', so "version: 1.2(build 5, commit ab)" still splits into
  // "1.2" and the build part.
  auto token = c.run_of([](char ch) { return !is_space(ch) && ch != '('; });
  if (!token) return std::nullopt;
  c.spaces();
  if (!c.literal("(build")) return std::nullopt;
  c.spaces();
  auto build = c.run_of(is_digit);
  if (!build || !c.literal(",")) return std::nullopt;
  c.spaces();
  if (!c.literal("commit")) return std::nullopt;
  c.spaces();
  auto commit = c.run_of(is_lower_hex);
  if (!commit || !c.literal(")")) return std::nullopt;
  return VersionLine{*token, *build, *commit};
}

// Each later "version:" is tried in turn, searching one character past the previous hit, so an
// earlier look-alike line does not hide a later full match.
std::optional<VersionLine> find_version_line(std::string_view text) {
  for (size_t at = text.find("version:"); at != std::string_view::npos;
       at = text.find("version:", at + 1)) {
    if (auto v = match_version_at(text, at)) return v;
  }
  return std::nullopt;
}

// Example: "loaded CUDA backend from a" and "loaded CPU backend from b" give "CPU,CUDA", and
// repeats collapse. A name with a '-' stops the word run before " backend from", so that
// occurrence is ignored.
std::string backends_loaded(std::string_view text) {
  constexpr std::string_view kLead = "loaded ", kTail = " backend from";
  std::set<std::string> names;  // std::string's order is by character code
  for (size_t at = text.find(kLead); at != std::string_view::npos; at = text.find(kLead, at + 1)) {
    Cursor c{text, at + kLead.size()};
    auto word = c.run_of(is_word);
    if (word && c.literal(kTail)) names.insert(*word);
  }
  if (names.empty()) return std::string(UNKNOWN);
  std::string joined;
  for (const std::string& n : names) joined += (joined.empty() ? "" : ",") + n;
  return joined;
}

Json runtime_record(const std::optional<VersionLine>& v, std::string backends) {
  const std::string unknown(UNKNOWN);
  Json r = Json::object();
  r["llamaCppVersion"] = v ? v->version : unknown;
  r["llamaBenchBuildNumber"] = v ? v->build : unknown;
  r["llamaCppCommit"] = v ? v->commit : unknown;
  r["backendsCompiled"] = std::move(backends);
  return r;
}

// A driver tool's trimmed answer when it exits 0 and says something.
std::optional<std::string> driver_answer(const SystemSources& sources,
                                         const std::vector<std::string>& argv) {
  auto out = run_raw(sources, argv, DRIVER_QUERY_TIMEOUT_SECONDS);
  if (!out) return std::nullopt;
  std::string text(trim(*out));
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> find_llama_bench(const SystemSources& sources) {
  return find_tool(sources, "llama-bench");
}

Json parse_llama_bench_version(std::string_view text) {
  return runtime_record(find_version_line(text), backends_loaded(text));
}

// Without a runner, this goes straight to the all-"UNKNOWN" record. The exit status is never
// inspected, and a time-out discards whatever was printed.
Json llama_bench_version(const std::string& llama_bench, const SystemSources& sources) {
  if (sources.runner != nullptr) {
    ProcessOptions options;
    options.timeout_seconds = LLAMA_BENCH_VERSION_TIMEOUT_SECONDS;
    try {
      ProcessResult r = sources.runner->run({llama_bench, "--version"}, options);
      // The line feed keeps the last line of standard output from running into the first line of
      // standard error, which could break a pattern at the seam.
      if (!r.timed_out) return parse_llama_bench_version(r.out + "\n" + r.err);
    } catch (const std::exception&) {
      // Could not start: nothing is known about it.
    }
  }
  return runtime_record(std::nullopt, std::string(UNKNOWN));
}

Json drivers_info(const SystemSources& sources) {
  Json drivers = Json::object();
  if (auto smi = find_tool(sources, "nvidia-smi")) {
    if (auto out = driver_answer(sources, {*smi, "--query-gpu=driver_version", "--format=csv,noheader"})) {
      // One line per GPU; the first GPU's driver stands for the machine.
      drivers["nvidia"] = std::string(trim(split_lines(*out).front()));
    }
  }
  // rocminfo is asked only when rocm-smi is absent, with the same --showdriverversion argument.
  // Its whole trimmed answer is kept, not only its first line.
  auto amd_tool = find_tool(sources, "rocm-smi");
  if (!amd_tool) amd_tool = find_tool(sources, "rocminfo");
  if (amd_tool) {
    if (auto out = driver_answer(sources, {*amd_tool, "--showdriverversion"})) drivers["amd"] = *out;
  }
  return drivers;
}

}  // namespace brisvane
