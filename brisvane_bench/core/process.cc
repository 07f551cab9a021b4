#include "brisvane_bench/core/process.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "brisvane_bench/core/json.h"
#include "brisvane_bench/core/platform.h"

#ifdef _WIN32
#include <windows.h>

#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace brisvane {
namespace {

// The child the system runner is waiting for (0: none), and whether a
// terminal interrupt asked for children to end.
std::atomic<long> g_running_child{0};
std::atomic<bool> g_children_interrupted{false};

// The time-out as a whole number of microseconds, saturated at
// kMaxProcessTimeoutSeconds so that no product with the clock can wrap.
// Refuses NaN and negative values, which mean nothing as a bound.
std::chrono::microseconds timeout_micros(double seconds) {
  if (!(seconds >= 0.0)) throw std::invalid_argument("process time-out must be a number of seconds >= 0");
  const double capped = std::min(seconds, kMaxProcessTimeoutSeconds);
  return std::chrono::microseconds(static_cast<long long>(capped * 1e6));
}

void kill_group(long pid) {
#ifndef _WIN32
  if (pid > 0) {
    ::kill(static_cast<pid_t>(-pid), SIGKILL);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
#else
  (void)pid;
#endif
}

#ifdef _WIN32
std::wstring widen(const std::string& s) {
  const std::u16string w = platform::utf8_to_utf16(s);
  return std::wstring(w.begin(), w.end());
}

// Starts |argv| without a console window and without waiting for it; its
// output and status are of no interest.
void start_detached(const std::vector<std::string>& argv) {
  std::wstring cmdline = widen(windows_command_line(argv));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                     &si, &pi)) {
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
}
#endif

// Asks the process tree of |pid| to end.
void terminate_tree(long pid) {
  if (pid <= 0) return;
#ifdef _WIN32
  start_detached(taskkill_arguments(static_cast<unsigned long>(pid)));
#else
  // The child leads its own group, so the group holds everything it
  // started. Should the group be gone or not ours, the child itself is
  // still worth a try.
  if (::kill(static_cast<pid_t>(-pid), SIGTERM) != 0 &&
      (errno == ESRCH || errno == EPERM || errno == ENOSYS)) {
    ::kill(static_cast<pid_t>(pid), SIGTERM);
  }
#endif
}

// "\r\n" and lone "\r" become "\n"; undecodable bytes become U+FFFD.
std::string to_text(const std::string& raw) {
  std::string normalized;
  normalized.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      normalized += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      normalized += raw[i];
    }
  }
  return sanitize_utf8(normalized);
}

// Hands complete lines of a growing byte buffer to a callback.
class LineSplitter {
 public:
  explicit LineSplitter(const std::function<void(const std::string&)>& sink) : sink_(sink) {}
  void feed(const char* data, size_t n) {
    if (!sink_) return;
    pending_.append(data, n);
    size_t start = 0;
    for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending_.substr(start, nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      sink_(sanitize_utf8(line));
    }
    pending_.erase(0, start);
  }
  void finish() {
    if (sink_ && !pending_.empty()) sink_(sanitize_utf8(pending_));
    pending_.clear();
  }

 private:
  const std::function<void(const std::string&)>& sink_;
  std::string pending_;
};

#ifndef _WIN32

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

class PosixRunner : public ProcessRunner {
 public:
  ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override {
    if (argv.empty()) throw ProcessStartError("empty command", EINVAL);
    const std::chrono::microseconds timeout = timeout_micros(options.timeout_seconds);
    std::string program = argv[0];
    if (program.find('/') == std::string::npos) {
      auto found = find_program(program);
      if (!found) throw ProcessStartError("program not found: " + program, ENOENT);
      program = *found;
    }

    int out_pipe[2], err_pipe[2], exec_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) throw ProcessStartError("pipe failed", errno);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw ProcessStartError("pipe failed", errno);
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) throw ProcessStartError("pipe failed", errno);

    // Everything the child needs is prepared before fork(): after it, only
    // async-signal-safe calls are allowed.
    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (char** e = options.replace_environment ? nullptr : environ; e != nullptr && *e != nullptr; ++e) {
      std::string entry(*e);
      std::string key = entry.substr(0, entry.find('='));
      if (options.env.count(key) == 0) env_storage.push_back(std::move(entry));
    }
    for (const auto& [k, v] : options.env) env_storage.push_back(k + "=" + v);
    std::vector<char*> cenv;
    for (auto& e : env_storage) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const std::string cwd = options.working_directory;

    pid_t pid = ::fork();
    if (pid < 0) throw ProcessStartError("fork failed", errno);
    if (pid == 0) {
      // A session of its own: a time-out kills everything it started.
      ::setsid();
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
      ::dup2(out_pipe[1], 1);
      ::dup2(options.join_streams ? out_pipe[1] : err_pipe[1], 2);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
        int e = errno;
        (void)!::write(exec_pipe[1], &e, sizeof e);
        ::_exit(127);
      }
      ::signal(SIGPIPE, SIG_DFL);
      ::execve(program.c_str(), cargv.data(), cenv.data());
      int e = errno;
      (void)!::write(exec_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    ::close(exec_pipe[1]);
    // Registered before the flag is tested, so an interrupt arriving in
    // between still finds the child.
    g_running_child.store(pid);
    if (g_children_interrupted.load()) kill_group(pid);
    if (options.cancellation != nullptr) options.cancellation->attach(pid);

    int exec_errno = 0;
    ssize_t got;
    do {
      got = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
    } while (got < 0 && errno == EINTR);
    ::close(exec_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
      if (options.cancellation != nullptr) options.cancellation->detach();
      ::waitpid(pid, nullptr, 0);
      g_running_child.store(0);
      ::close(out_pipe[0]);
      ::close(err_pipe[0]);
      throw ProcessStartError("cannot start " + argv[0] + ": " + std::strerror(exec_errno),
                              exec_errno);
    }

    ProcessResult result;
    std::string raw_out, raw_err;
    LineSplitter lines(options.on_stderr_line);
    set_nonblocking(out_pipe[0]);
    set_nonblocking(err_pipe[0]);
    int fds[2] = {out_pipe[0], options.join_streams ? -1 : err_pipe[0]};
    if (options.join_streams) ::close(err_pipe[0]);

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    bool exited = false;
    int status = 0;
    char buf[65536];
    while (fds[0] >= 0 || fds[1] >= 0 || !exited) {
      if (!exited) {
        // Looked at without reaping first: the cancellation lets go of the
        // id before it can be given to another process.
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == pid) {
          if (options.cancellation != nullptr) options.cancellation->detach();
          ::waitpid(pid, &status, 0);
          exited = true;
        }
      }
      // Both pipes closed and the child reaped: nothing is left to wait for
      // (without this the loop slept one more poll interval per command).
      if (exited && fds[0] < 0 && fds[1] < 0) break;
      auto now = Clock::now();
      if (now >= deadline) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        if (!exited) {
          if (options.cancellation != nullptr) options.cancellation->detach();
          ::waitpid(pid, &status, 0);
          result.timed_out = true;
        }
        // Whatever is still buffered in the pipes is part of the output.
        for (int i = 0; i < 2; ++i) {
          if (fds[i] < 0) continue;
          ssize_t n;
          while ((n = ::read(fds[i], buf, sizeof buf)) > 0) {
            (i == 0 ? raw_out : raw_err).append(buf, static_cast<size_t>(n));
            if (i == 1) lines.feed(buf, static_cast<size_t>(n));
          }
          ::close(fds[i]);
          fds[i] = -1;
        }
        exited = true;
        break;
      }
      pollfd pfds[2];
      nfds_t count = 0;
      int index_of[2];
      for (int i = 0; i < 2; ++i) {
        if (fds[i] >= 0) {
          pfds[count] = {fds[i], POLLIN, 0};
          index_of[count++] = i;
        }
      }
      int wait_ms = static_cast<int>(std::min<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1,
          exited ? 100 : 20));
      if (count == 0) {
        ::poll(nullptr, 0, wait_ms);
        continue;
      }
      int ready = ::poll(pfds, count, wait_ms);
      if (ready <= 0) continue;
      for (nfds_t k = 0; k < count; ++k) {
        if ((pfds[k].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        int i = index_of[k];
        ssize_t n = ::read(fds[i], buf, sizeof buf);
        if (n > 0) {
          (i == 0 ? raw_out : raw_err).append(buf, static_cast<size_t>(n));
          if (i == 1) lines.feed(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
          ::close(fds[i]);
          fds[i] = -1;
        }
      }
    }
    g_running_child.store(0);
    lines.finish();
    if (!result.timed_out) {
      if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
      else if (WIFSIGNALED(status)) result.exit_code = -WTERMSIG(status);
    }
    result.out = to_text(raw_out);
    result.err = to_text(raw_err);
    return result;
  }
};

#else  // _WIN32

// The environment block CreateProcessW takes with
// CREATE_UNICODE_ENVIRONMENT: "name=value" entries, each ended by a NUL,
// and one more NUL at the end.
std::wstring environment_block(const ProcessOptions& options) {
  std::map<std::wstring, std::wstring> merged;
  if (!options.replace_environment) {
    if (wchar_t* block = GetEnvironmentStringsW()) {
      for (const wchar_t* entry = block; *entry != L'\0'; entry += wcslen(entry) + 1) {
        std::wstring text(entry);
        // Entries such as "=C:=C:\\" name per-drive directories; keep them.
        const size_t eq = text.find(L'=', 1);
        if (eq == std::wstring::npos) continue;
        merged[text.substr(0, eq)] = text.substr(eq + 1);
      }
      FreeEnvironmentStringsW(block);
    }
  }
  for (const auto& [name, value] : options.env) {
    const std::wstring wide_name = widen(name);
    // Names are case-insensitive on Windows: a given name replaces any
    // spelling of it.
    for (auto it = merged.begin(); it != merged.end();) {
      it = _wcsicmp(it->first.c_str(), wide_name.c_str()) == 0 ? merged.erase(it) : std::next(it);
    }
    merged[wide_name] = widen(value);
  }
  std::wstring block;
  for (const auto& [name, value] : merged) {
    block += name;
    block += L'=';
    block += value;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

class WindowsRunner : public ProcessRunner {
 public:
  ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options) override {
    if (argv.empty()) throw ProcessStartError("empty command", ERROR_INVALID_PARAMETER);
    // Milliseconds below INFINITE, which would mean no bound at all.
    const DWORD wait_ms = static_cast<DWORD>(
        std::min<long long>(timeout_micros(options.timeout_seconds).count() / 1000, INFINITE - 1));
    std::wstring cmdline = widen(windows_command_line(argv));
    std::wstring environment = environment_block(options);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out_r, out_w, err_r, err_w;
    CreatePipe(&out_r, &out_w, &sa, 0);
    CreatePipe(&err_r, &err_w, &sa, 0);
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out_w;
    si.hStdError = options.join_streams ? out_w : err_w;
    PROCESS_INFORMATION pi{};
    std::wstring cwd = widen(options.working_directory);
    BOOL ok = CreateProcessW(nullptr, cmdline.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                             environment.data(),
                             cwd.empty() ? nullptr : cwd.c_str(), &si, &pi);
    CloseHandle(out_w);
    CloseHandle(err_w);
    if (!ok) {
      DWORD e = GetLastError();
      CloseHandle(out_r);
      CloseHandle(err_r);
      throw ProcessStartError("cannot start " + argv[0], static_cast<int>(e));
    }
    if (options.cancellation != nullptr) options.cancellation->attach(static_cast<long>(pi.dwProcessId));
    std::string raw_out, raw_err;
    LineSplitter lines(options.on_stderr_line);
    auto drain = [](HANDLE h, std::string* sink, LineSplitter* splitter) {
      char buf[65536];
      DWORD n = 0;
      while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
        sink->append(buf, n);
        if (splitter) splitter->feed(buf, n);
      }
    };
    std::thread out_thread(drain, out_r, &raw_out, nullptr);
    std::thread err_thread(drain, err_r, &raw_err, &lines);
    ProcessResult result;
    DWORD wait = WaitForSingleObject(pi.hProcess, wait_ms);
    if (wait == WAIT_TIMEOUT) {
      // taskkill ends the whole tree the child started.
      std::wstring kill = widen(windows_command_line(taskkill_arguments(pi.dwProcessId)));
      STARTUPINFOW ksi{};
      ksi.cb = sizeof ksi;
      PROCESS_INFORMATION kpi{};
      if (CreateProcessW(nullptr, kill.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                         nullptr, &ksi, &kpi)) {
        WaitForSingleObject(kpi.hProcess, 10000);
        CloseHandle(kpi.hProcess);
        CloseHandle(kpi.hThread);
      }
      TerminateProcess(pi.hProcess, 1);
      result.timed_out = true;
    } else {
      DWORD code = 0;
      GetExitCodeProcess(pi.hProcess, &code);
      result.exit_code = static_cast<int>(code);
    }
    out_thread.join();
    err_thread.join();
    lines.finish();
    // Before the handle closes: while it is open the id names this child.
    if (options.cancellation != nullptr) options.cancellation->detach();
    CloseHandle(out_r);
    CloseHandle(err_r);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    result.out = to_text(raw_out);
    result.err = to_text(raw_err);
    return result;
  }
};

#endif

}  // namespace

void ProcessCancellation::cancel() {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelled_ = true;
  terminate_tree(pid_);
}

bool ProcessCancellation::cancelled() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancelled_;
}

void ProcessCancellation::attach(long pid) {
  std::lock_guard<std::mutex> lock(mutex_);
  pid_ = pid;
  if (cancelled_) terminate_tree(pid_);
}

void ProcessCancellation::detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  pid_ = 0;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
      line += arg;
      continue;
    }
    // Inside quotes, backslashes are literal unless a quote follows them:
    // then 2n backslashes give n, and 2n+1 give n and a literal quote. The
    // closing quote counts as such a quote too.
    line += '"';
    size_t backslashes = 0;
    for (char c : arg) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      line.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
      backslashes = 0;
      line += c;
    }
    line.append(backslashes * 2, '\\');
    line += '"';
  }
  return line;
}

std::vector<std::string> taskkill_arguments(unsigned long pid) {
  return {"taskkill", "/PID", std::to_string(pid), "/T", "/F"};
}

void interrupt_child_processes() {
  g_children_interrupted.store(true);
  kill_group(g_running_child.load());
}

void reset_child_interrupt() { g_children_interrupted.store(false); }

std::optional<std::string> find_program(const std::string& name) {
#ifdef _WIN32
  wchar_t found[MAX_PATH];
  if (SearchPathW(nullptr, widen(name).c_str(), L".exe", MAX_PATH, found, nullptr) > 0) {
    const std::wstring w(found);
    return platform::utf16_to_utf8(std::u16string(w.begin(), w.end()));
  }
  return std::nullopt;
#else
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return name;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  const std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string_view::npos) end = dirs.size();
    // An empty entry means the current directory.
    std::string candidate(end > start ? dirs.substr(start, end - start) : std::string_view("."));
    candidate += '/';
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
#endif
}

ProcessRunner& system_process_runner() {
#ifdef _WIN32
  static WindowsRunner runner;
#else
  static PosixRunner runner;
#endif
  return runner;
}

}  // namespace brisvane
