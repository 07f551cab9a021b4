// Running child processes: argument lists only (never a shell), captured
// output, a fixed time-out that kills the child's whole process group, and
// cancellation from another thread. Every child leads a process group of
// its own (a new session on POSIX, a new process group on Windows).
#ifndef BRISVANE_CORE_PROCESS_H_
#define BRISVANE_CORE_PROCESS_H_

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace brisvane {

// The program could not be started at all (missing file, no permission).
class ProcessStartError : public std::runtime_error {
 public:
  ProcessStartError(const std::string& message, int error_number)
      : std::runtime_error(message), error_number_(error_number) {}
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// Longer time-outs are cut to this (about 31 years): a bound that large is
// "no bound", and the deadline arithmetic must never wrap.
inline constexpr double kMaxProcessTimeoutSeconds = 1e9;

// Stops a running child, and everything it started, from another thread.
// The caller owns it and hands its address to the runner in ProcessOptions;
// the runner attaches the child while it runs. One object serves one run.
class ProcessCancellation {
 public:
  // Ends the attached child's process tree: SIGTERM to its process group
  // (to the child alone when that fails because the group is gone, not
  // ours, or groups are not supported); on Windows "taskkill /PID <pid> /T
  // /F", whose output and status are ignored. When no child is attached
  // yet, the next one attached is ended at once. Safe from any thread.
  void cancel();
  bool cancelled() const;

  // For runners: |pid| is the running child. detach() must come before the
  // child is reaped, so that a late cancel() can never reach a process that
  // was given the same id afterwards.
  void attach(long pid);
  void detach();

 private:
  mutable std::mutex mutex_;
  long pid_ = 0;
  bool cancelled_ = false;
};

struct ProcessOptions {
  // At most kMaxProcessTimeoutSeconds counts; NaN or a negative value makes
  // run() throw std::invalid_argument before anything starts.
  double timeout_seconds = 30.0;
  // Standard error goes into the same capture as standard output.
  bool join_streams = false;
  // Extra or replaced environment variables for the child.
  std::map<std::string, std::string> env;
  // |env| is the child's whole environment instead of additions to ours.
  bool replace_environment = false;
  std::string working_directory;  // empty: inherit
  // Called with each complete line of standard error (without its line
  // feed) as it arrives, while standard output is still drained. The line is
  // also kept in |err|.
  std::function<void(const std::string&)> on_stderr_line;
  // When set, cancel() on it ends the child (see ProcessCancellation).
  ProcessCancellation* cancellation = nullptr;
};

struct ProcessResult {
  // The exit status; negative -N when ended by signal N; absent after a
  // time-out.
  std::optional<int> exit_code;
  std::string out;  // standard output (or both streams when joined)
  std::string err;  // standard error
  bool timed_out = false;
  bool crashed() const { return exit_code && *exit_code < 0; }
  bool ok() const { return exit_code && *exit_code == 0; }
};

// The seam through which every child process runs, so tests can substitute
// a scripted runner.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs |argv| (argv[0] is looked up on PATH when it has no slash). Output
  // bytes that are not UTF-8 are replaced, never fatal; "\r\n" and lone "\r"
  // become "\n". Throws ProcessStartError when the program cannot start.
  virtual ProcessResult run(const std::vector<std::string>& argv,
                            const ProcessOptions& options) = 0;
};

// The real runner.
ProcessRunner& system_process_runner();

// Interrupting the children of the system runner (a terminal interrupt
// while a run waits for a child). interrupt_child_processes() kills the
// process group of the child being waited for, and makes every later run
// kill its child as soon as it has started, until reset_child_interrupt().
// A killed child reports exit status -SIGKILL. Async-signal-safe, so a
// SIGINT handler may call it. On Windows only the flag is kept.
void interrupt_child_processes();
void reset_child_interrupt();

// The command line CreateProcess receives for |argv|, as UTF-8: arguments
// joined by one space, each quoted only when needed so that
// CommandLineToArgvW gives |argv| back (an empty argument becomes "",
// backslashes are doubled only before a quote). Pure; used by the Windows
// runner and tested everywhere.
std::string windows_command_line(const std::vector<std::string>& argv);

// The argument list that ends process |pid| and its whole tree on Windows:
// taskkill /PID <pid> /T /F. Pure.
std::vector<std::string> taskkill_arguments(unsigned long pid);

// Finds |name| on PATH (or returns it if it contains a slash and exists).
std::optional<std::string> find_program(const std::string& name);

}  // namespace brisvane

#endif  // BRISVANE_CORE_PROCESS_H_
