// The methodology run directory results/<run id>/ and its six files:
// result.json, manifest.json, system.json, llama-bench.json, stdout.log and
// stderr.log. A run directory belongs to the run that made it: it is never
// reused, and no file in it is ever overwritten.
#ifndef BRISVANE_OUTPUT_RUN_DIRECTORY_H_
#define BRISVANE_OUTPUT_RUN_DIRECTORY_H_

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "brisvane_bench/core/json.h"

namespace brisvane {

// The run directory exists already. A run id collision is a loud error
// rather than a silent overwrite of earlier raw evidence.
class RunDirectoryExistsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes |result| with two-space indentation, members in record order,
// non-ASCII escaped and a final line feed. The file must not exist yet
// (FileError with already_exists()); other I/O failures are FileError too.
void write_result_json(const std::filesystem::path& path, const Json& result);

// Creates |results_dir| (with parents) when missing, then |results_dir|/
// |run_id|, and returns the latter. Throws RunDirectoryExistsError "Run
// directory <path> already exists; refusing to overwrite it." when it
// exists, before anything is written; std::filesystem_error for other
// failures.
std::filesystem::path create_run_directory(const std::filesystem::path& results_dir,
                                           const std::string& run_id);

struct RunLogPaths {
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
};

// Writes the six files into the fresh |run_dir|; the logs byte for byte.
// |manifest| is {"methodologyId", "modelClassId"}; |system| the hardware
// section; |llama_bench_json| the result rows or null. Throws FileError.
RunLogPaths write_run_directory(const std::filesystem::path& run_dir, const Json& result,
                                const Json& manifest, const Json& system,
                                const Json& llama_bench_json, std::string_view stdout_text,
                                std::string_view stderr_text);

}  // namespace brisvane

#endif  // BRISVANE_OUTPUT_RUN_DIRECTORY_H_
