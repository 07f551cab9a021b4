// Running llama.cpp's llama-bench: the exact command line of one benchmark,
// its raw outcome, the devices it lists and its offload evidence.
//
// Nothing here interprets benchmark results; outcome.h does. Every child
// process goes through a ProcessRunner so tests can substitute one.
#ifndef BRISVANE_WORKLOADS_LLM_INVOCATION_H_
#define BRISVANE_WORKLOADS_LLM_INVOCATION_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brisvane_bench/core/process.h"

namespace brisvane {

// The raw outcome of one llama-bench invocation, untouched. Immutable.
class LlamaBenchRun {
 public:
  LlamaBenchRun(std::vector<std::string> command, std::optional<int> exit_code,
                std::string stdout_text, std::string stderr_text, bool timed_out, bool crashed)
      : command_(std::move(command)), exit_code_(exit_code), stdout_(std::move(stdout_text)),
        stderr_(std::move(stderr_text)), timed_out_(timed_out), crashed_(crashed) {}

  // The argument list exactly as run (argv[0] first).
  const std::vector<std::string>& command() const { return command_; }
  // The exit status; -N when ended by signal N; absent after a time-out.
  const std::optional<int>& exit_code() const { return exit_code_; }
  // Everything written to standard output / standard error (UTF-8; bytes
  // that were not UTF-8 are replaced).
  const std::string& stdout_text() const { return stdout_; }
  const std::string& stderr_text() const { return stderr_; }
  // The time-out expired and the process was killed.
  bool timed_out() const { return timed_out_; }
  // The process was ended by a signal (exit status negative).
  bool crashed() const { return crashed_; }

 private:
  std::vector<std::string> command_;
  std::optional<int> exit_code_;
  std::string stdout_;
  std::string stderr_;
  bool timed_out_;
  bool crashed_;
};

// One device row of `llama-bench --list-devices`. Immutable.
class DeviceInfo {
 public:
  DeviceInfo(std::string device_id, std::string name, int64_t total_mib, int64_t free_mib)
      : device_id_(std::move(device_id)), name_(std::move(name)), total_mib_(total_mib),
        free_mib_(free_mib) {}
  // llama.cpp's device name: CUDA0, Vulkan1, MTL0, RPC0 ...
  const std::string& device_id() const { return device_id_; }
  // The display name as printed (may itself contain parentheses).
  const std::string& name() const { return name_; }
  int64_t total_mib() const { return total_mib_; }
  int64_t free_mib() const { return free_mib_; }

  bool operator==(const DeviceInfo&) const = default;

 private:
  std::string device_id_;
  std::string name_;
  int64_t total_mib_;
  int64_t free_mib_;
};

// llama.cpp's own count of layers placed on a GPU for one model load.
struct OffloadEvidence {
  int64_t offloaded = 0;
  int64_t total = 0;
  bool operator==(const OffloadEvidence&) const = default;
};

// The argument list of one benchmark, in this order:
//   <llama_bench> -m <model> -d <depth> -p <prompt> -n <gen> -r <reps>
//   -o json -v [-dev <device_id>]
// |depth| is the number of tokens already in context before each timed test
// (llama-bench has no context-size option). Callers may append further
// arguments (the Quick run appends -ngl <layers>). Never fails.
std::vector<std::string> build_command(const std::string& llama_bench, const std::string& model,
                                       int64_t depth, int64_t prompt_tokens,
                                       int64_t generated_tokens, int64_t repetitions,
                                       const std::optional<std::string>& device_id = std::nullopt);

// Runs |command| without a shell, capturing both streams separately, and
// waits at most |timeout_seconds|. On a time-out the process group is killed
// and the output captured until then is kept (exit_code absent, timed_out
// true, crashed false). A non-zero exit is only recorded.
// Throws ProcessStartError when the program cannot be started at all.
// Default runner: system_process_runner().
LlamaBenchRun run_llama_bench(const std::vector<std::string>& command, double timeout_seconds);
LlamaBenchRun run_llama_bench(const std::vector<std::string>& command, double timeout_seconds,
                              ProcessRunner& runner);

// The device rows found in |text|, in order. A row is, on one untrimmed
// line: optional white space, an id without white space, ":", the name,
// "(<total> MiB, <free> MiB free)", optional white space. The figures are
// taken from the last parenthesized pair, so names may hold parentheses.
// Every other line is ignored; never fails.
std::vector<DeviceInfo> parse_device_listing(std::string_view text);

// Standard output, a line feed, and standard error: the text device parsers
// read, since llama.cpp logs to standard error.
std::string join_listing_output(std::string_view stdout_text, std::string_view stderr_text);

// Time-out of list_devices(), in seconds.
inline constexpr double LIST_DEVICES_TIMEOUT_SECONDS = 30.0;

// Runs `<llama_bench> --list-devices` and parses the joined output whatever
// the exit status. A failure to start or a time-out gives an empty list;
// never throws. Default runner: system_process_runner().
std::vector<DeviceInfo> list_devices(const std::string& llama_bench);
std::vector<DeviceInfo> list_devices(const std::string& llama_bench, ProcessRunner& runner);

// The device to target explicitly with -dev, or nothing. Only devices with
// more than 0 MiB count; with fewer than two of them llama-bench keeps its
// own choice. Otherwise the largest total wins, the first listed on a tie.
std::optional<DeviceInfo> select_device(const std::vector<DeviceInfo>& devices);

// The first "load_tensors: offloaded N/M layers to GPU" in |stderr_text| as
// (N, M), or nothing when llama.cpp printed no such line. Later lines are
// ignored.
std::optional<OffloadEvidence> extract_offload_evidence(std::string_view stderr_text);

}  // namespace brisvane

#endif  // BRISVANE_WORKLOADS_LLM_INVOCATION_H_
