/*
 * Creates a run directory that must not exist yet and fills it with four JSON records and two
 * logs, each written through write_exclusive so that no existing file is ever replaced.
 */
#include "brisvane_bench/output/run_directory.h"

#include "brisvane_bench/core/files.h"

namespace brisvane {

namespace fs = std::filesystem;

void write_result_json(const fs::path& path, const Json& result) {
  write_exclusive(path, write_pretty(result, /*ensure_ascii=*/true));
}

fs::path create_run_directory(const fs::path& results_dir, const std::string& run_id) {
  // Parents are made first so that create_directory below only has to make the last level; an
  // existing results_dir is not an error here.
  fs::create_directories(results_dir);
  fs::path run_dir = results_dir / run_id;
  // create_directory() answers false when the name exists: the test and the
  // creation are one step, so two runs can never share a directory.
  if (!fs::create_directory(run_dir)) {
    throw RunDirectoryExistsError("Run directory " + run_dir.string() +
                                  " already exists; refusing to overwrite it.");
  }
  return run_dir;
}

RunLogPaths write_run_directory(const fs::path& run_dir, const Json& result, const Json& manifest,
                                const Json& system, const Json& llama_bench_json,
                                std::string_view stdout_text, std::string_view stderr_text) {
  // The files are written one after another; if a write throws, the files written before it stay
  // in the directory.
  write_result_json(run_dir / "result.json", result);
  write_result_json(run_dir / "manifest.json", manifest);
  write_result_json(run_dir / "system.json", system);
  write_result_json(run_dir / "llama-bench.json", llama_bench_json);
  RunLogPaths logs{run_dir / "stdout.log", run_dir / "stderr.log"};
  write_exclusive(logs.stdout_path, stdout_text);
  write_exclusive(logs.stderr_path, stderr_text);
  return logs;
}

}  // namespace brisvane
