/*
 * Launches a program as a child process with an environment built only from the given map, waits
 * for it with a time-out, and reports its status and captured output. It also lets the test
 * process adopt and reap orphaned descendants, and wait for a process group to empty. run_child
 * builds the argv and envp arrays before fork, so the child only opens files, redirects
 * descriptors and calls execve. AdoptOrphans turns subreaper status on in its constructor and off
 * in its destructor. process_group_gone relies on that adoption to reap ended group members.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "tests/support/test_support.h"

namespace brisvane::testing {

ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const fs::path& working_directory, const fs::path& scratch) {
  fs::create_directories(scratch);
  const fs::path out = scratch / "child.stdout", err = scratch / "child.stderr";
  std::vector<std::string> env_entries;
  // Each map entry becomes one "NAME=value" string. env_entries must outlive envp, whose pointers
  // point into these strings.
  for (const auto& [name, value] : env) env_entries.push_back(name + "=" + value);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_entries) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("cannot fork");
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    int in = ::open("/dev/null", O_RDONLY);
    int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Status 126 marks a failed open or chdir, and 127 marks an execve that returned. A test can
    // tell both apart from the program's own exit codes.
    if (in < 0 || o < 0 || e < 0 || ::chdir(working_directory.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  int wstatus = 0;
  // Polls every 5 ms instead of blocking so the 60-second deadline can be enforced. On expiry the
  // child is killed and then reaped with a blocking wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ChildResult r;
  // A child killed by the time-out reports 128 + SIGKILL, which is 137 on Linux.
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  r.out = read_text(out);
  r.err = read_text(err);
  return r;
}

AdoptOrphans::AdoptOrphans() {
#ifdef __linux__
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
}

AdoptOrphans::~AdoptOrphans() {
#ifdef __linux__
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
#endif
}

bool process_group_gone(long pgid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    // Adopted members that have ended stay in the group until reaped.
    while (::waitpid(static_cast<pid_t>(-pgid), nullptr, WNOHANG) > 0) {
    }
    // kill with signal 0 on the negative id only probes the group. ESRCH means no member is left,
    // and any other outcome keeps waiting, rechecking every 10 ms until the deadline.
    if (::kill(static_cast<pid_t>(-pgid), 0) != 0 && errno == ESRCH) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace brisvane::testing
