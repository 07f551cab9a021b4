// What runs on top of the hardware: where llama-bench is, which llama.cpp
// build it is and which backends it loads, and the accelerator drivers as
// far as the vendors' tools tell.
//
// Nothing here throws. A tool that is missing, cannot start, times out or
// answers nonsense leaves its fact "UNKNOWN" (or its entry out); it is never
// guessed.
#ifndef BRISVANE_SYSTEM_SOFTWARE_H_
#define BRISVANE_SYSTEM_SOFTWARE_H_

#include <optional>
#include <string>
#include <string_view>

#include "brisvane_bench/core/json.h"
#include "brisvane_bench/system/probe.h"

namespace brisvane {

// Time-outs of the tool calls, in seconds.
inline constexpr double LLAMA_BENCH_VERSION_TIMEOUT_SECONDS = 30.0;
inline constexpr double DRIVER_QUERY_TIMEOUT_SECONDS = 10.0;

// The full path of llama-bench on the program search path (through
// |sources|.find_program), or nothing.
std::optional<std::string> find_llama_bench(const SystemSources& sources);

// The runtime record read from llama.cpp's own text: the first
// "version: <token> (build <digits>, commit <hex>)" and the distinct words of
// every "loaded <word> backend from". Members, in order: llamaCppVersion,
// llamaBenchBuildNumber, llamaCppCommit, backendsCompiled (sorted by
// character code, joined by ","). Each is "UNKNOWN" when not shown. Pure.
Json parse_llama_bench_version(std::string_view text);

// Runs `<llama_bench> --version` (30 s) and parses standard output, a line
// feed and standard error whatever the exit status: builds that lack the
// option still log the backends they load. A failure to start or a
// time-out gives every member "UNKNOWN".
Json llama_bench_version(const std::string& llama_bench, const SystemSources& sources);

// {"nvidia": <first GPU's driver version>, "amd": <rocm-smi's or rocminfo's
// trimmed answer>}, each member present only when its tool is on the path,
// exits 0 within 10 s and prints something. {} when no tool answered.
Json drivers_info(const SystemSources& sources);

}  // namespace brisvane

#endif  // BRISVANE_SYSTEM_SOFTWARE_H_
