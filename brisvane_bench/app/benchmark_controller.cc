/*
 * Drives benchmark runs for the desktop window. run_benchmark starts the executable's own
 * command-line mode as a child process, turns its standard-error progress lines into events and
 * parses its standard output as the run summary. A link handoff exchanges an id for an upload
 * code, which is held until a single upload consumes it. The other methods find the newest run
 * that has not been uploaded, measure the cache and clear it. All configuration is fixed in the
 * constructor, and the mutex guards the state that the window, worker and exchange threads share.
 */
#include "brisvane_bench/app/benchmark_controller.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "brisvane_bench/app/handoff.h"
#include "brisvane_bench/artifacts/paths.h"
#include "brisvane_bench/core/data_root.h"
#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/core/platform.h"

namespace brisvane {

namespace fs = std::filesystem;

namespace {

// At most this many of the newest run directories are examined for one still to upload.
constexpr size_t kRunsConsidered = 20;
// clear_cache deletes only a directory with this name whose parent, compared in lower case, is
// named kApplicationDirectoryName.
constexpr const char* kCacheDirectoryName = "benchmark-cache";
constexpr const char* kApplicationDirectoryName = "brisvane";

constexpr const char* kCancelledText = "Cancelled. The incomplete run was not sealed and cannot be uploaded.";
constexpr const char* kStoppedText = "The benchmark stopped unexpectedly. Nothing was uploaded.";
constexpr const char* kPrivacyText =
    "The result was kept on this computer, but the privacy check refused to prepare it for upload.";

struct StageText {
  const char* stage;
  const char* text;
};
// The stages whose text is fixed; "{repetitions}" is taken from the event.
constexpr StageText kStageTexts[] = {
    {"detecting-hardware", "Detecting your hardware\u2026"},
    {"preparing-runtime", "Preparing the benchmark runtime (verified download)\u2026"},
    {"listing-devices", "Asking llama.cpp which processors and graphics cards it can use\u2026"},
    {"acquiring-model", "Getting the test model (checking every byte)\u2026"},
    {"benchmarking", "Benchmarking: {repetitions} repetitions of a short chat workload\u2026"},
    {"sealing", "Sealing the evidence so it cannot be changed afterwards\u2026"},
};

// A member of an event as the texts show it: text as it stands, numbers
// in their shortest form, anything else (missing, null, a structure) empty.
std::string member_text(const Json& event, std::string_view key) {
  const Json& value = member_or_null(event, key);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return write_one_line(value);
  return {};
}

// Falls back whenever the member is missing, null or not a number.
double number_or(const Json& event, std::string_view key, double fallback) {
  const Json& value = member_or_null(event, key);
  return value.is_number() ? value.get<double>() : fallback;
}

// Bytes as decimal gigabytes with one decimal.
std::string gigabytes(double bytes) {
  // As an example, 1117320736 bytes prints as "1.1".
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", bytes / 1e9);
  return text;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// |path| made absolute with every symbolic link resolved, as far as it
// exists, without a trailing separator.
fs::path resolved(const std::string& path) {
  // weakly_canonical resolves the part of the path that exists and normalises the rest lexically.
  fs::path p = fs::weakly_canonical(fs::absolute(platform::path_from_utf8(path)));
  // A trailing separator leaves an empty filename, so "/a/b/" becomes "/a/b"; the root is left
  // unchanged.
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// Whether |inner| is |outer| or lies below it, compared by components.
bool inside_or_equal(const fs::path& inner, const fs::path& outer) {
  // Comparing whole components means /a/bc is not inside /a/b, which a plain string-prefix test
  // would wrongly accept. If inner runs out of components before outer does, the result is false.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The summary of a re-proven upload-safe envelope, members in the order the
// window reads them.
Json summary_of(const Json& envelope, const fs::path& run_dir) {
  Json summary = Json::object();
  const Json& outcome = member_or_null(envelope, "outcome");
  const Json& source_status = member_or_null(outcome, "sourceStatus");
  // The status comes from sourceStatus when that is a non-empty string, and otherwise from
  // outcome.state.
  const bool has_source = source_status.is_string() && !source_status.get<std::string>().empty();
  summary["outcome"] = Json{{"status", has_source ? source_status : member_or_null(outcome, "state")}};
  Json measurements = Json::object();
  const Json& recorded = member_or_null(envelope, "measurements");
  if (recorded.is_object()) {
    // Only numeric means are kept. A measurement given as a plain string, such as "UNAVAILABLE",
    // is dropped.
    for (const auto& [name, statistic] : recorded.items()) {
      const Json& mean = member_or_null(statistic, "mean");
      if (statistic.is_object() && mean.is_number()) measurements[name] = mean;
    }
  }
  summary["measurements"] = measurements;
  const Json& classification = member_or_null(envelope, "classification");
  summary["canRun"] = member_or_null(member_or_null(classification, "canRun"), "verdict");
  summary["usable"] = member_or_null(member_or_null(classification, "usable"), "verdict");
  summary["classifierPolicy"] = member_or_null(member_or_null(classification, "policy"), "id");
  summary["model"] = member_or_null(member_or_null(envelope, "model"), "id");
  // This is fixed because summary_of is only reached after upload::prepare has returned without
  // throwing.
  summary["uploadSafe"] = "READY";
  summary["runDirectory"] = platform::path_to_utf8(run_dir);
  return summary;
}

}  // namespace

struct BenchmarkController::State {
  ProcessRunner* runner = nullptr;
  std::string platform;
  std::map<std::string, std::string> env;
  std::string home;
  std::string server;
  HandoffExchange exchange;
  upload::Transport transport;
  std::vector<std::string> command_prefix;
  std::string cache_root;
  std::string runs_root;

  // Shared between the window's thread, the run's worker thread and a
  // link's exchange thread.
  mutable std::mutex mutex;
  // Set by start_from_handoff and cleared by a successful upload.
  std::optional<upload::UploadCode> upload_code;
  // Non-null only while run_benchmark has a child running, so cancel has nothing to act on at any
  // other time.
  std::shared_ptr<ProcessCancellation> running;
  // Atomic, so run_benchmark can read it after the child ends without taking the lock.
  std::atomic<bool> cancelled{false};
};

BenchmarkController::BenchmarkController(ControllerOptions options) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.runner = options.runner != nullptr ? options.runner : &system_process_runner();
  s.platform = options.platform ? *options.platform : platform::operating_system_name();
  s.env = options.env ? *options.env : artifacts::process_environment();
  s.home = options.home ? *options.home : platform::path_to_utf8(platform::home_directory());
  // An explicitly given server is checked with check_server; otherwise the server is taken from
  // the environment.
  s.server = options.server ? upload::check_server(*options.server) : configured_server(s.env);
  s.transport = options.transport ? *options.transport : upload::Transport(upload::https_transport);
  // The default exchange captures its own copy of the transport.
  s.exchange = options.exchange ? std::move(options.exchange)
                                : HandoffExchange([transport = s.transport](const std::string& id,
                                                                            const std::string& server) {
                                    return exchange_handoff(id, server, transport);
                                  });
  // The packaged app and a development build are the same executable, whose
  // "--cli" mode is the whole command line, so one form serves both and no
  // separate launcher is needed.
  s.command_prefix = !options.core_command_prefix.empty()
                         ? std::move(options.core_command_prefix)
                         : std::vector<std::string>{platform::path_to_utf8(executable_path()), "--cli"};
  // These must come after the assignments above, because both roots are derived from s.platform,
  // s.env and s.home.
  s.cache_root = artifacts::default_cache_root(s.platform, s.env, s.home);
  s.runs_root = artifacts::default_runs_root(s.platform, s.env, s.home);
}

BenchmarkController::~BenchmarkController() = default;

std::string BenchmarkController::describe(const Json& event) {
  const std::string stage = member_text(event, "stage");
  if (stage == "planned") {
    std::string device = member_text(event, "device");
    if (device.empty()) device = "the processor";
    return "Plan: " + member_text(event, "model") + " on " + device + ".";
  }
  if (stage == "downloading") {
    // Missing byte counts fall back to 0 done and 1 total. For example, 1117320736 of 2234641472
    // bytes reads "Downloading: 1.1 of 2.2 GB".
    const double done = number_or(event, "doneBytes", 0);
    double total = number_or(event, "totalBytes", 1);
    if (total == 0) total = 1;
    return "Downloading: " + gigabytes(done) + " of " + gigabytes(total) + " GB";
  }
  if (stage == "done") {
    const std::string outcome = member_text(event, "outcome");
    // Any outcome other than PASS, including an empty one, is reported as kept evidence.
    return outcome == "PASS" ? "Finished." : "Finished: " + outcome + " (kept as evidence).";
  }
  for (const StageText& row : kStageTexts) {
    if (stage != row.stage) continue;
    std::string text = row.text;
    const size_t slot = text.find("{repetitions}");
    // 13 is the length of "{repetitions}". A missing repetitions member leaves the slot empty.
    if (slot != std::string::npos) text.replace(slot, 13, member_text(event, "repetitions"));
    return text;
  }
  // Any stage not listed here, including a missing one, gets this generic text.
  return "Working\u2026";
}

std::vector<std::string> BenchmarkController::core_command(const std::vector<std::string>& args) const {
  std::vector<std::string> command = state_->command_prefix;
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

RunResult BenchmarkController::run_benchmark(const std::function<void(const Json& event)>& on_event) {
  State& s = *state_;
  RunResult result;
  // Each run gets a fresh cancellation. It is published under the lock, and the cancelled flag is
  // cleared, before the child starts, so cancel from another thread can reach this run.
  auto cancellation = std::make_shared<ProcessCancellation>();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.cancelled = false;
    s.running = cancellation;
  }

  ProcessOptions options;
  options.timeout_seconds = kMaxProcessTimeoutSeconds;  // a benchmark may take as long as it takes
  options.env = s.env;
  // The child sees exactly s.env and nothing inherited beyond it.
  options.replace_environment = true;
  options.cancellation = cancellation.get();
  // Called once per standard-error line. Lines that are not JSON objects with event "progress" are
  // kept as diagnostics, and progress events lose their "event" member before they are passed on.
  options.on_stderr_line = [&](const std::string& line) {
    Json event;
    try {
      event = parse_json(line);
    } catch (const JsonError&) {
      result.diagnostics.push_back(line);
      return;
    }
    if (!event.is_object() || member_or_null(event, "event") != "progress") {
      result.diagnostics.push_back(line);
      return;
    }
    event.erase("event");
    if (!on_event) return;
    // The child must be followed to its end whatever the receiver does.
    try {
      on_event(event);
    } catch (const std::exception& e) {
      result.diagnostics.push_back(std::string("status update failed: ") + e.what());
    }
  };

  std::optional<ProcessResult> child;
  std::string start_failure;
  try {
    // Any exception from the runner is treated as a failure to start; the message is kept for the
    // error text.
    child = s.runner->run(core_command({"quick", "--json", "--progress"}), options);
  } catch (const std::exception& e) {
    start_failure = e.what();
  }
  {
    // Cleared whatever the outcome, so a later cancel finds nothing running.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.running.reset();
  }

  if (!child) {
    result.error = "The benchmark could not be started: " + start_failure;
    return result;
  }
  // Cancellation is checked before the output, so a cancelled run reports as cancelled even if it
  // printed a summary.
  if (s.cancelled.load() || cancellation->cancelled()) {
    result.error = kCancelledText;
    return result;
  }

  // Output that is empty or only whitespace is not parsed and ends as kStoppedText.
  const bool blank = child->out.find_first_not_of(" \t\r\n") == std::string::npos;
  if (!blank) {
    try {
      Json summary = parse_json(child->out);
      // Only an object is a summary: anything else would leave the window
      // reading members that are not there.
      if (summary.is_object()) result.summary = std::move(summary);
    } catch (const JsonError&) {
    }
  }
  if (!result.summary) {
    result.error = kStoppedText;
    return result;
  }
  const std::optional<int> status = child->exit_code;
  // Exit status 3 still counts as ok and keeps the summary, but it carries the privacy message.
  // Any other non-zero or unknown status keeps the summary and sets ok to false.
  if (status && *status == 3) {
    result.ok = true;
    result.error = kPrivacyText;
  } else if (status && *status == 0) {
    result.ok = true;
  } else {
    result.error = "The benchmark exited with code " + (status ? std::to_string(*status) : "unknown") + ".";
  }
  return result;
}

void BenchmarkController::cancel() {
  State& s = *state_;
  std::shared_ptr<ProcessCancellation> running;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    // The pointer is copied under the lock, and cancel is called after the lock is released. The
    // shared_ptr keeps the cancellation alive even if run_benchmark resets s.running in the
    // meantime.
    running = s.running;
  }
  if (!running) return;
  // The flag is set before signalling, so run_benchmark reports the run as cancelled even if the
  // child exits normally.
  s.cancelled = true;
  running->cancel();
}

void BenchmarkController::start_from_handoff(const std::string& link) {
  const std::string id = parse_handoff_url(link);
  // The exchange runs without holding the lock. If parsing or the exchange throws, the stored code
  // is left as it was.
  upload::UploadCode code = state_->exchange(id, state_->server);
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->upload_code = std::move(code);
}

bool BenchmarkController::has_upload_code() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->upload_code.has_value();
}

std::optional<Json> BenchmarkController::latest_run_summary() const {
  const fs::path root = platform::path_from_utf8(state_->runs_root);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::nullopt;

  std::vector<fs::path> runs;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) runs.push_back(it->path());
  }
  // Run ids begin with their UTC start time: by name, newest first.
  std::sort(runs.begin(), runs.end(), [](const fs::path& a, const fs::path& b) {
    return platform::path_to_utf8(a.filename()) > platform::path_to_utf8(b.filename());
  });
  if (runs.size() > kRunsConsidered) runs.resize(kRunsConsidered);

  for (const fs::path& run : runs) {
    std::error_code status_ec;
    // A run with a receipt entry is skipped. symlink_status makes even a dangling link count as
    // present.
    if (fs::exists(fs::symlink_status(run / upload::RECEIPT, status_ec))) continue;
    if (!fs::is_regular_file(fs::symlink_status(run / upload::UPLOAD_SAFE, status_ec))) continue;
    try {
      // The first run that prepares successfully is returned, and older runs are not examined.
      return summary_of(upload::prepare(run), run);
    } catch (const std::exception&) {
      // Refused, unreadable or not JSON: not offered, silently.
    }
  }
  return std::nullopt;
}

std::string BenchmarkController::upload_page() const { return state_->server + "/benchmark"; }

std::string BenchmarkController::site() const {
  std::string_view origin = state_->server;
  const size_t start = origin.find("://");
  if (start != std::string_view::npos) origin.remove_prefix(start + 3);
  return std::string(origin);
}

Json BenchmarkController::upload(const std::string& run_dir, const std::optional<std::string>& code_text) {
  std::optional<upload::UploadCode> code;
  // A non-empty code typed by the user takes precedence; an empty string falls back to the stored
  // handoff code.
  if (code_text && !code_text->empty()) {
    code = upload::parse_upload_code(*code_text);
  } else {
    std::lock_guard<std::mutex> lock(state_->mutex);
    code = state_->upload_code;
  }
  if (!code) throw HandoffError("No upload code: start from " + site() + "/benchmark or paste a code.");
  return upload(run_dir, *code);
}

Json BenchmarkController::upload(const std::string& run_dir, const upload::UploadCode& code) {
  // If the upload throws, the code is not reset and stays available for a retry.
  Json receipt = upload::upload(platform::path_from_utf8(run_dir), code, state_->server, state_->transport);
  // A code is good for one upload.
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->upload_code.reset();
  return receipt;
}

std::uint64_t BenchmarkController::cache_size_bytes() const {
  std::error_code ec;
  const fs::path root = platform::path_from_utf8(state_->cache_root);
  // The result is 0 unless the root is a real directory; a symbolic link to a directory also
  // counts as 0.
  if (!fs::is_directory(fs::symlink_status(root, ec))) return 0;
  std::uint64_t total = 0;
  // An explicit list of directories still to visit: however deep the tree,
  // the walk's own depth stays one.
  std::vector<fs::path> pending{root};
  while (!pending.empty()) {
    const fs::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code dir_ec;
    // Directories that cannot be read are skipped. Symbolic links are neither followed nor
    // counted.
    for (fs::directory_iterator it(dir, dir_ec), end; !dir_ec && it != end; it.increment(dir_ec)) {
      std::error_code entry_ec;
      const fs::file_status status = it->symlink_status(entry_ec);
      if (entry_ec) continue;
      if (fs::is_directory(status)) {
        pending.push_back(it->path());
      } else if (fs::is_regular_file(status)) {
        const std::uintmax_t size = it->file_size(entry_ec);
        if (entry_ec) continue;
        // The addition saturates at the largest uint64_t value instead of wrapping around.
        total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + size;
      }
    }
  }
  return total;
}

void BenchmarkController::clear_cache() {
  const fs::path cache = resolved(state_->cache_root);
  if (platform::path_to_utf8(cache.filename()) != kCacheDirectoryName ||
      lower_ascii(platform::path_to_utf8(cache.parent_path().filename())) != kApplicationDirectoryName) {
    throw std::invalid_argument("refusing to delete an unexpected cache location: " + platform::path_to_utf8(cache));
  }
  // Refused when the runs root is the cache itself or lies below it, because deleting the cache
  // would also delete saved runs.
  if (inside_or_equal(resolved(state_->runs_root), cache)) {
    throw std::invalid_argument("refusing: run results live inside the cache location");
  }
  std::error_code ec;
  // symlink_status makes a dangling link at the cache path count as existing, so it is removed as
  // well.
  if (fs::exists(fs::symlink_status(cache, ec))) fs::remove_all(cache);
}

const std::string& BenchmarkController::cache_root() const { return state_->cache_root; }

const std::string& BenchmarkController::runs_root() const { return state_->runs_root; }

}  // namespace brisvane
