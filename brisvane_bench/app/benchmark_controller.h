// The desktop app's whole logic, free of any widget toolkit: the window only
// shows what this returns and asks the person before anything leaves the
// machine.
//
// A benchmark is the exact command a developer would run: this executable
// in its "--cli" mode with "quick --json --progress", as a child process in
// its own process group. Its progress lines become status texts, its
// summary a RunResult. The app never measures, plans or classifies.
//
// Threads: run_benchmark() blocks and belongs on a worker thread (on_event
// is called there); cancel() is called from the window's thread while it
// blocks. Everything else runs on the caller's thread.
#ifndef BRISVANE_APP_BENCHMARK_CONTROLLER_H_
#define BRISVANE_APP_BENCHMARK_CONTROLLER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "brisvane_bench/core/json.h"
#include "brisvane_bench/core/process.h"
#include "brisvane_bench/upload/transport.h"
#include "brisvane_bench/upload/upload.h"

namespace brisvane {

// What one benchmark run gave the window.
struct RunResult {
  bool ok = false;
  std::optional<Json> summary;           // the quick command's summary object
  std::vector<std::string> diagnostics;  // the child's non-progress stderr lines
  std::optional<std::string> error;      // text to show, when there is one
};

// The handoff exchange: (handoff link id, server origin) -> upload code.
using HandoffExchange =
    std::function<upload::UploadCode(const std::string& handoff_id, const std::string& server)>;

// Everything the controller takes from its surroundings; each member left
// empty falls back to the real one.
struct ControllerOptions {
  // Starts and waits for the child (the system runner when null). Must honour
  // ProcessOptions' cancellation, env and replace_environment members; the
  // system runner starts every child as the leader of its own process
  // group.
  ProcessRunner* runner = nullptr;
  // The operating system's name ("Linux", "Darwin", "Windows"); selects the
  // default roots and the Windows process handling.
  std::optional<std::string> platform;
  // The child's environment and the input of the default roots (a copy of
  // this process's environment when absent).
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> home;    // the user's home directory
  std::optional<std::string> server;  // configured_server(env) when absent
  HandoffExchange exchange;           // exchange_handoff over HTTPS when empty
  // How uploads reach the server (HTTPS when empty).
  std::optional<upload::Transport> transport;
  // The command that starts this program's command line, without the
  // command's own arguments (e.g. {"/path/BrisvaneBenchmark", "--cli"}).
  // Defaults to this executable followed by "--cli".
  std::vector<std::string> core_command_prefix;
};

class BenchmarkController {
 public:
  // Throws UploadRefused when the server (given or configured) is not an
  // acceptable origin, and std::invalid_argument "Unsupported platform: ..."
  // for a platform without default roots.
  explicit BenchmarkController(ControllerOptions options = {});
  virtual ~BenchmarkController();
  BenchmarkController(const BenchmarkController&) = delete;
  BenchmarkController& operator=(const BenchmarkController&) = delete;

  // The status text for one progress event (without its "event" member).
  static std::string describe(const Json& event);

  // The command line that runs |args| through this program's command line.
  std::vector<std::string> core_command(const std::vector<std::string>& args) const;

  // Runs one benchmark and returns when the child has ended. Never throws:
  // a child that cannot start gives a result without a summary and the
  // error "The benchmark could not be started: <reason>". An exception from
  // on_event is kept as a diagnostic line, so the child is still followed
  // to its end.
  virtual RunResult run_benchmark(const std::function<void(const Json& event)>& on_event);

  // Stops the running benchmark and everything it started; nothing when no
  // benchmark runs.
  virtual void cancel();

  // Exchanges a website handoff link for an upload code and holds it.
  // Throws HandoffError (its message is safe to show).
  virtual void start_from_handoff(const std::string& link);
  virtual bool has_upload_code() const;

  // The newest local run (of the newest 20) that is re-proven ready to
  // upload and not uploaded yet, as a summary object; absent when none.
  virtual std::optional<Json> latest_run_summary() const;

  // The server origin followed by "/benchmark".
  virtual std::string upload_page() const;
  // The host of the server origin, as texts name the website ({site}).
  std::string site() const;

  // Uploads one run with |code| (parsed when given as text; the held code
  // when neither is given) and returns the receipt. Throws HandoffError when
  // there is no code, UploadRefused / UploadFailed from the upload.
  virtual Json upload(const std::string& run_dir, const std::optional<std::string>& code_text);
  virtual Json upload(const std::string& run_dir, const upload::UploadCode& code);

  // The bytes of the regular files below the cache root; symbolic links are
  // neither counted nor followed, unreadable directories are skipped.
  virtual std::uint64_t cache_size_bytes() const;
  // Deletes the artifact cache (never run results). Throws
  // std::invalid_argument, deleting nothing, with
  //   "refusing to delete an unexpected cache location: <resolved root>"
  //     unless the resolved root ends in brisvane/benchmark-cache (the
  //     first in any case);
  //   "refusing: run results live inside the cache location"
  //     when the resolved runs root is the cache root or lies below it;
  // and std::filesystem::filesystem_error when deleting fails.
  virtual void clear_cache();

  const std::string& cache_root() const;
  const std::string& runs_root() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brisvane

#endif  // BRISVANE_APP_BENCHMARK_CONTROLLER_H_
