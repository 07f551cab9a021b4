/*
 * Drives the llama-bench executable. build_command() assembles its argument list,
 * run_llama_bench() runs it under a time-out through a ProcessRunner, and the parsers pick device
 * rows and layer-offload counts out of its text output. list_devices() runs "--list-devices" and
 * passes stdout and stderr, joined, to parse_device_listing(), whose rows select_device() may
 * narrow to one. The overloads without a runner use system_process_runner(); the others take any
 * ProcessRunner.
 */
#include "brisvane_bench/workloads/llm/invocation.h"

#include <charconv>
#include <exception>

#include "brisvane_bench/core/text.h"

namespace brisvane {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Parses a non-empty run of decimal digits; false on overflow.
bool parse_count(std::string_view digits, int64_t* out) {
  if (digits.empty()) return false;
  // The whole run must be consumed; a value beyond the int64_t range gives result_out_of_range and
  // thus false.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), *out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// Reads decimal digits that end at |end| (exclusive), walking backwards.
size_t digits_before(std::string_view s, size_t end) {
  // Returns |end| itself when no digit precedes it, which callers treat as an empty run.
  size_t begin = end;
  while (begin > 0 && is_digit(s[begin - 1])) --begin;
  return begin;
}

// Matches "(<total> MiB, <free> MiB free)" at the end of |line| (trailing
// white space already removed). Returns the position of "(" or npos.
size_t memory_suffix(std::string_view line, int64_t* total, int64_t* free) {
  constexpr std::string_view kFree = " MiB free)";
  constexpr std::string_view kMid = " MiB, ";
  // For "CUDA0: X (24000 MiB, 23000 MiB free)", the suffix gives free 23000, then " MiB, " must
  // come before it, then total 24000 preceded by "(", and the result is the index of that "(".
  if (line.size() < kFree.size() || line.substr(line.size() - kFree.size()) != kFree)
    return std::string_view::npos;
  size_t free_end = line.size() - kFree.size();
  size_t free_begin = digits_before(line, free_end);
  if (free_begin < kMid.size() || line.substr(free_begin - kMid.size(), kMid.size()) != kMid)
    return std::string_view::npos;
  size_t total_end = free_begin - kMid.size();
  size_t total_begin = digits_before(line, total_end);
  // total_begin == 0 rules out a line with no "(" before the total; empty digit runs are rejected
  // by parse_count() below.
  if (total_begin == 0 || line[total_begin - 1] != '(') return std::string_view::npos;
  if (!parse_count(line.substr(total_begin, total_end - total_begin), total) ||
      !parse_count(line.substr(free_begin, free_end - free_begin), free))
    return std::string_view::npos;
  return total_begin - 1;
}

// One device row, or nothing. The id is a run without white space ending at
// a colon; when that first word holds several colons the last one that
// still leaves a name wins, as a greedy match would.
std::optional<DeviceInfo> parse_device_row(std::string_view line) {
  line = trim_right(line);
  int64_t total = 0, free = 0;
  size_t paren = memory_suffix(line, &total, &free);
  if (paren == std::string_view::npos) return std::nullopt;
  // Everything before "(" holds the id and the name; the space before "(" is removed when the name
  // is trimmed.
  std::string_view head = line.substr(0, paren);
  while (!head.empty() && is_ascii_space(head.front())) head.remove_prefix(1);
  size_t word_end = 0;
  while (word_end < head.size() && !is_ascii_space(head[word_end])) ++word_end;
  // Colons are tried from the right within the first word, and colon > 0 keeps the id non-empty.
  // For "a:b: (8 MiB, 4 MiB free)", the last colon leaves an empty name, so the colon at index 1
  // wins: id "a", name "b:".
  for (size_t colon = head.substr(0, word_end).rfind(':'); colon != std::string_view::npos && colon > 0;
       colon = head.substr(0, colon).rfind(':')) {
    std::string_view name = trim(head.substr(colon + 1));
    if (!name.empty()) return DeviceInfo(std::string(head.substr(0, colon)), std::string(name), total, free);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> build_command(const std::string& llama_bench, const std::string& model,
                                       int64_t depth, int64_t prompt_tokens,
                                       int64_t generated_tokens, int64_t repetitions,
                                       const std::optional<std::string>& device_id) {
  // The arguments come in a fixed order and include "-o json"; "-dev" is appended only when a
  // device id is given.
  std::vector<std::string> argv = {
      llama_bench, "-m", model, "-d", std::to_string(depth), "-p", std::to_string(prompt_tokens),
      "-n", std::to_string(generated_tokens), "-r", std::to_string(repetitions), "-o", "json", "-v"};
  if (device_id) {
    argv.push_back("-dev");
    argv.push_back(*device_id);
  }
  return argv;
}

LlamaBenchRun run_llama_bench(const std::vector<std::string>& command, double timeout_seconds) {
  return run_llama_bench(command, timeout_seconds, system_process_runner());
}

LlamaBenchRun run_llama_bench(const std::vector<std::string>& command, double timeout_seconds,
                              ProcessRunner& runner) {
  ProcessOptions options;
  options.timeout_seconds = timeout_seconds;
  ProcessResult result = runner.run(command, options);  // ProcessStartError propagates
  // A timed-out run reports no exit code and is never marked crashed.
  if (result.timed_out) {
    return LlamaBenchRun(command, std::nullopt, std::move(result.out), std::move(result.err),
                         /*timed_out=*/true, /*crashed=*/false);
  }
  bool crashed = result.crashed();
  return LlamaBenchRun(command, result.exit_code, std::move(result.out), std::move(result.err),
                       /*timed_out=*/false, crashed);
}

std::vector<DeviceInfo> parse_device_listing(std::string_view text) {
  std::vector<DeviceInfo> rows;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (auto row = parse_device_row(line)) rows.push_back(std::move(*row));
    // The final line is parsed even without a trailing newline; empty text yields no rows.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return rows;
}

std::string join_listing_output(std::string_view stdout_text, std::string_view stderr_text) {
  std::string joined(stdout_text);
  // The newline keeps the last stdout line and the first stderr line from merging into one row.
  joined += '\n';
  joined += stderr_text;
  return joined;
}

std::vector<DeviceInfo> list_devices(const std::string& llama_bench) {
  return list_devices(llama_bench, system_process_runner());
}

std::vector<DeviceInfo> list_devices(const std::string& llama_bench, ProcessRunner& runner) {
  ProcessOptions options;
  options.timeout_seconds = LIST_DEVICES_TIMEOUT_SECONDS;
  try {
    ProcessResult result = runner.run({llama_bench, "--list-devices"}, options);
    // A time-out, like any exception below, yields an empty list, so an empty result does not
    // distinguish no devices from a failed listing.
    if (result.timed_out) return {};
    // The exit status is deliberately not judged: rows printed before a
    // failing exit are still what llama.cpp sees.
    return parse_device_listing(join_listing_output(result.out, result.err));
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<DeviceInfo> select_device(const std::vector<DeviceInfo>& devices) {
  const DeviceInfo* best = nullptr;
  int candidates = 0;
  for (const DeviceInfo& device : devices) {
    // Rows that report no memory are not candidates.
    if (device.total_mib() <= 0) continue;
    ++candidates;
    if (best == nullptr || device.total_mib() > best->total_mib()) best = &device;
  }
  // With fewer than two candidates nothing is chosen; otherwise the largest total wins, the first
  // one on a tie. For example, rows of 8000 and 24000 MiB give the 24000 row.
  if (candidates < 2) return std::nullopt;
  return *best;
}

std::optional<OffloadEvidence> extract_offload_evidence(std::string_view stderr_text) {
  constexpr std::string_view kPrefix = "load_tensors: offloaded ";
  constexpr std::string_view kSuffix = " layers to GPU";
  for (size_t at = stderr_text.find(kPrefix); at != std::string_view::npos;
       at = stderr_text.find(kPrefix, at + 1)) {
    std::string_view rest = stderr_text.substr(at + kPrefix.size());
    size_t n1 = 0;
    while (n1 < rest.size() && is_digit(rest[n1])) ++n1;
    if (n1 == 0 || n1 >= rest.size() || rest[n1] != '/') continue;
    size_t n2 = n1 + 1;
    while (n2 < rest.size() && is_digit(rest[n2])) ++n2;
    if (n2 == n1 + 1 || rest.substr(n2, kSuffix.size()) != kSuffix) continue;
    OffloadEvidence evidence;
    // A count too large for int64_t makes the occurrence be skipped like a malformed one.
    if (!parse_count(rest.substr(0, n1), &evidence.offloaded) ||
        !parse_count(rest.substr(n1 + 1, n2 - n1 - 1), &evidence.total))
      continue;
    return evidence;
  }
  return std::nullopt;
}

}  // namespace brisvane
