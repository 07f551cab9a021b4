/*
 * Implements the gatherers' helpers: command results and OS file reads turn every failure into
 * nullopt, text is split and matched with plain substring rules, and numbers must pass a strict
 * digit check before becoming JSON or "UNKNOWN". All reads go through the given SystemSources, so
 * a test can supply its own runner, program lookup, root and platform string.
 */
#include "brisvane_bench/system/observe.h"

#include <charconv>
#include <exception>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/text.h"
#include "brisvane_bench/schema/vocabulary.h"

namespace brisvane::system_detail {

// Any platform string starting with "linux" counts as Linux; only the exact strings "darwin" and
// "win32" match macOS and Windows.
Platform platform_of(const SystemSources& sources) {
  const std::string& p = sources.platform;
  if (p == "darwin") return Platform::kMacOS;
  if (starts_with(p, "linux")) return Platform::kLinux;
  if (p == "win32") return Platform::kWindows;
  return Platform::kOther;
}

std::optional<std::string> run_raw(const SystemSources& sources,
                                   const std::vector<std::string>& argv,
                                   double timeout_seconds) {
  // Without a runner, every command answers nullopt.
  if (sources.runner == nullptr) return std::nullopt;
  ProcessOptions options;
  options.timeout_seconds = timeout_seconds;
  try {
    ProcessResult result = sources.runner->run(argv, options);
    if (!result.ok()) return std::nullopt;
    return std::move(result.out);
  } catch (const std::exception&) {
    // A tool that cannot start is simply a fact nobody answered.
    return std::nullopt;
  }
}

std::optional<std::string> find_tool(const SystemSources& sources, const std::string& name) {
  if (!sources.find_program) return std::nullopt;
  try {
    return sources.find_program(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> run_trimmed(const SystemSources& sources,
                                       const std::vector<std::string>& argv) {
  auto answer = run_raw(sources, argv);
  if (!answer) return std::nullopt;
  return std::string(trim(*answer));
}

std::optional<std::string> run_powershell(const SystemSources& sources, const std::string& query) {
  return run_trimmed(sources, {"powershell", "-NoProfile", "-NonInteractive", "-Command", query});
}

std::filesystem::path os_path(const SystemSources& sources, std::string_view path) {
  std::filesystem::path relative(path);
  // relative_path drops the leading root, so "/proc/cpuinfo" becomes root/"proc/cpuinfo";
  // appending an absolute path would replace the root entirely.
  return sources.root / relative.relative_path();
}

std::optional<std::string> read_os_file(const SystemSources& sources, std::string_view path) {
  try {
    return read_file(os_path(sources, path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> read_os_text(const SystemSources& sources, std::string_view path) {
  auto content = read_os_file(sources, path);
  if (!content || !is_valid_utf8(*content)) return std::nullopt;
  return content;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final newline adds no empty line and "\r\n" endings lose the "\r", so "a\r\n\nb\n" gives
  // "a", "" and "b"; empty text gives no lines.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    start = nl + 1;
  }
  return lines;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

std::optional<int64_t> parse_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // The digit check comes first because from_chars would accept a leading minus sign; from_chars
  // then rejects values beyond 64 bits, e.g. twenty nines.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Json number_or_unknown(const std::optional<std::string>& answer) {
  // Nothing is trimmed here, so an answer with spaces around its digits is "UNKNOWN".
  if (!answer) return UNKNOWN;
  auto value = parse_digits(*answer);
  if (!value) return UNKNOWN;
  return *value;
}

Json text_or_unknown(const std::optional<std::string>& answer) {
  if (!answer || answer->empty()) return UNKNOWN;
  return *answer;
}

Json product_or_unknown(int64_t a, int64_t b) {
  int64_t out = 0;
  // __builtin_mul_overflow reports whether the exact product fits in int64_t, so 2^40 * 2^30 gives
  // "UNKNOWN" instead of a wrapped value.
  if (__builtin_mul_overflow(a, b, &out)) return UNKNOWN;
  return out;
}

}  // namespace brisvane::system_detail
