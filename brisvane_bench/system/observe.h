// Internal helpers of the fact gatherers: running commands, reading OS files
// below the sources' root, and the strict number rules. None of them throws.
#ifndef BRISVANE_SYSTEM_OBSERVE_H_
#define BRISVANE_SYSTEM_OBSERVE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brisvane_bench/core/json.h"
#include "brisvane_bench/system/probe.h"

namespace brisvane::system_detail {

enum class Platform { kMacOS, kLinux, kWindows, kOther };
Platform platform_of(const SystemSources& sources);

// Standard output of |argv| when it exits with status 0 within
// |timeout_seconds|; nullopt for a non-zero exit, a failure to start or a
// time-out. Standard error is discarded; the output is not trimmed.
std::optional<std::string> run_raw(const SystemSources& sources,
                                   const std::vector<std::string>& argv,
                                   double timeout_seconds = 10.0);

// The full path of a tool through |sources|.find_program, or nullopt (also
// when there is no lookup or it throws).
std::optional<std::string> find_tool(const SystemSources& sources, const std::string& name);

// run_raw() with surrounding white space removed.
std::optional<std::string> run_trimmed(const SystemSources& sources,
                                       const std::vector<std::string>& argv);

// One WMI fact: powershell -NoProfile -NonInteractive -Command <query>,
// trimmed.
std::optional<std::string> run_powershell(const SystemSources& sources, const std::string& query);

// Contents of an absolute OS path (e.g. "/proc/cpuinfo") read below the
// sources' root, or nullopt when it cannot be read.
std::optional<std::string> read_os_file(const SystemSources& sources, std::string_view os_path);
// read_os_file() of a file that must be UTF-8 text; nullopt when it is not.
std::optional<std::string> read_os_text(const SystemSources& sources, std::string_view os_path);
std::filesystem::path os_path(const SystemSources& sources, std::string_view os_path);

std::vector<std::string> split_lines(std::string_view text);
bool starts_with(std::string_view text, std::string_view prefix);
bool contains(std::string_view text, std::string_view part);

// Non-empty and ASCII decimal digits only; nullopt otherwise (or when it does
// not fit in 64 bits).
std::optional<int64_t> parse_digits(std::string_view text);

// The integer of parse_digits(answer), or "UNKNOWN".
Json number_or_unknown(const std::optional<std::string>& answer);

// |answer| when present and not empty, else "UNKNOWN".
Json text_or_unknown(const std::optional<std::string>& answer);

// |a| * |b| as JSON, or "UNKNOWN" on overflow.
Json product_or_unknown(int64_t a, int64_t b);

}  // namespace brisvane::system_detail

#endif  // BRISVANE_SYSTEM_OBSERVE_H_
