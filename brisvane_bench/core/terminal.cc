#include "brisvane_bench/core/terminal.h"

#include <cerrno>
#include <cstdio>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <termios.h>
#include <unistd.h>
#endif

namespace brisvane {
namespace {

// Reads byte by byte from the descriptor, not through stdio's buffer, so
// nothing typed after the line is swallowed for a later reader.
std::optional<std::string> read_line_raw() {
  std::string line;
  bool any = false;
  for (;;) {
    char c = 0;
#ifdef _WIN32
    const int n = ::_read(0, &c, 1);
#else
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) break;
    any = true;
    if (c == '\n') break;
    if (line.size() < MAX_INPUT_LINE) line.push_back(c);
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

#ifndef _WIN32
termios saved_termios;
struct sigaction saved_sigint;

// Puts the terminal back before the interrupt takes its usual course.
void restore_and_reraise(int signal_number) {
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_termios);
  ::sigaction(SIGINT, &saved_sigint, nullptr);
  ::raise(signal_number);
}
#endif

}  // namespace

bool stdin_is_terminal() {
#ifdef _WIN32
  return ::_isatty(0) != 0;
#else
  return ::isatty(STDIN_FILENO) != 0;
#endif
}

std::optional<std::string> read_stdin_line() {
  std::fflush(stdout);
  return read_line_raw();
}

std::optional<std::string> read_hidden_line(const std::string& prompt) {
  std::fflush(stdout);
  // Echo goes off before the prompt appears, so nothing typed in answer to
  // the prompt can ever be shown.
#ifdef _WIN32
  HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD mode = 0;
  const bool console = ::GetConsoleMode(in, &mode) != 0;
  if (console) ::SetConsoleMode(in, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  std::optional<std::string> line = read_line_raw();
  if (console) ::SetConsoleMode(in, mode);
#else
  const bool terminal = ::tcgetattr(STDIN_FILENO, &saved_termios) == 0;
  if (terminal) {
    struct sigaction on_interrupt = {};
    on_interrupt.sa_handler = &restore_and_reraise;
    sigemptyset(&on_interrupt.sa_mask);
    ::sigaction(SIGINT, &on_interrupt, &saved_sigint);
    termios quiet = saved_termios;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::fputs(prompt.c_str(), stderr);
  std::fflush(stderr);
  std::optional<std::string> line = read_line_raw();
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_termios);
    ::sigaction(SIGINT, &saved_sigint, nullptr);
  }
#endif
  std::fputs("\n", stderr);
  std::fflush(stderr);
  return line;
}

}  // namespace brisvane
