// Terminal interrupts during a Quick run.
//
// A SIGINT while the stages run must not leave a half-recorded run: the
// handler only sets a flag and kills the child process being waited for;
// the run notices the flag at its next check, runs its closing steps, seals
// the evidence and then reports the interruption (QuickInterrupted) instead
// of writing envelopes. Evidence files are written whole or not at all, so
// nothing half-written is ever left behind.
#ifndef BRISVANE_QUICK_INTERRUPT_H_
#define BRISVANE_QUICK_INTERRUPT_H_

#include <exception>
#include <filesystem>
#include <stdexcept>

namespace brisvane {

// The exit status of a command ended by a terminal interrupt (128 + SIGINT).
inline constexpr int INTERRUPTED_EXIT_STATUS = 130;

// Installs the SIGINT handler for its lifetime and clears any earlier
// request; the previous handler is restored on destruction. Not nestable
// across threads; a run creates one on its own thread.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  struct Saved;
  Saved* saved_;
};

// What the handler does: sets the flag and kills the child process the
// system runner is waiting for. Async-signal-safe.
void request_interrupt();

// Whether an interrupt arrived since the current InterruptScope began.
bool interrupt_requested();

// Thrown by interruption_point() inside the stages; the run catches it.
class InterruptRequested : public std::exception {
 public:
  const char* what() const noexcept override { return "interrupted"; }
};

// Throws InterruptRequested when an interrupt was requested. A progress
// receiver may call it so that a long download stops at its next report.
void interruption_point();

// Thrown by run_quick after the interrupted run has been sealed.
class QuickInterrupted : public std::runtime_error {
 public:
  explicit QuickInterrupted(std::filesystem::path run_dir)
      : std::runtime_error("Interrupted; the evidence was sealed in " + run_dir.string()),
        run_dir_(std::move(run_dir)) {}
  const std::filesystem::path& run_dir() const { return run_dir_; }

 private:
  std::filesystem::path run_dir_;
};

}  // namespace brisvane

#endif  // BRISVANE_QUICK_INTERRUPT_H_
