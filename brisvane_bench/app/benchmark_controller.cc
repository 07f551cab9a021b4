#include "brisvane_bench/app/benchmark_controller.h"

#include <stdexcept>

namespace brisvane {

struct BenchmarkController::State {
  ControllerOptions options;
  std::string cache_root;
  std::string runs_root;
};

BenchmarkController::BenchmarkController(ControllerOptions options)
    : state_(std::make_unique<State>()) {
  state_->options = std::move(options);
}

BenchmarkController::~BenchmarkController() = default;

std::string BenchmarkController::describe(const Json&) { return "Working\u2026"; }

std::vector<std::string> BenchmarkController::core_command(const std::vector<std::string>& args) const {
  std::vector<std::string> command = state_->options.core_command_prefix;
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

RunResult BenchmarkController::run_benchmark(const std::function<void(const Json&)>&) {
  RunResult result;
  result.error = "not implemented yet";
  return result;
}

void BenchmarkController::cancel() {}

void BenchmarkController::start_from_handoff(const std::string&) {
  throw HandoffError("not implemented yet");
}

bool BenchmarkController::has_upload_code() const { return false; }

std::optional<Json> BenchmarkController::latest_run_summary() const { return std::nullopt; }

std::string BenchmarkController::upload_page() const { return {}; }

std::string BenchmarkController::site() const { return {}; }

Json BenchmarkController::upload(const std::string&, const std::optional<std::string>&) {
  throw HandoffError("not implemented yet");
}

Json BenchmarkController::upload(const std::string&, const upload::UploadCode&) {
  throw HandoffError("not implemented yet");
}

std::uint64_t BenchmarkController::cache_size_bytes() const { return 0; }

void BenchmarkController::clear_cache() { throw std::logic_error("not implemented yet"); }

const std::string& BenchmarkController::cache_root() const { return state_->cache_root; }

const std::string& BenchmarkController::runs_root() const { return state_->runs_root; }

}  // namespace brisvane
