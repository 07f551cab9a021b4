/*
 * Keeps the process-wide interrupt flag and installs on_sigint for the life of an InterruptScope,
 * using sigaction on POSIX and std::signal on Windows. The handler sets the flag and interrupts
 * child processes; interruption_point turns the flag into an exception where the run calls it.
 */
#include "brisvane_bench/quick/interrupt.h"

#include <atomic>
#include <csignal>

#include "brisvane_bench/core/process.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace brisvane {
namespace {

// Atomic because the signal handler writes it while the run's thread reads it.
std::atomic<bool> g_interrupted{false};

extern "C" void on_sigint(int) { request_interrupt(); }

}  // namespace

#ifndef _WIN32
struct InterruptScope::Saved {
  struct sigaction previous;
};

InterruptScope::InterruptScope() : saved_(new Saved) {
  // Each scope starts clear, so a request left from an earlier run does not stop this one.
  g_interrupted.store(false);
  reset_child_interrupt();
  struct sigaction action = {};
  action.sa_handler = on_sigint;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes system calls the signal interrupts instead of failing them with EINTR.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, &saved_->previous);
}

InterruptScope::~InterruptScope() {
  sigaction(SIGINT, &saved_->previous, nullptr);
  reset_child_interrupt();
  delete saved_;
}
#else
struct InterruptScope::Saved {
  void (*previous)(int);
};

InterruptScope::InterruptScope() : saved_(new Saved) {
  g_interrupted.store(false);
  reset_child_interrupt();
  saved_->previous = std::signal(SIGINT, on_sigint);
}

InterruptScope::~InterruptScope() {
  std::signal(SIGINT, saved_->previous);
  reset_child_interrupt();
  delete saved_;
}
#endif

void request_interrupt() {
  g_interrupted.store(true);
  interrupt_child_processes();
}

bool interrupt_requested() { return g_interrupted.load(); }

void interruption_point() {
  if (interrupt_requested()) throw InterruptRequested();
}

}  // namespace brisvane
