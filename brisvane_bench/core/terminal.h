// Reading what a person types: whether standard input is a terminal, and
// one line from it with or without echo.
#ifndef BRISVANE_CORE_TERMINAL_H_
#define BRISVANE_CORE_TERMINAL_H_

#include <cstddef>
#include <optional>
#include <string>

namespace brisvane {

// Lines longer than this are cut off (the rest of the line is read and
// dropped), so a runaway input cannot grow memory without bound.
inline constexpr size_t MAX_INPUT_LINE = 4096;

// True when standard input is a terminal.
bool stdin_is_terminal();

// One line of standard input without its line end ("\n" or "\r\n"), or
// nullopt at the end of input before any character.
std::optional<std::string> read_stdin_line();

// Writes |prompt| on standard error and reads one line from standard input
// (a terminal) with echo turned off, then ends the line the person could
// not see. Echo is restored afterwards, also when the read is interrupted
// by SIGINT (the signal is then delivered as usual). nullopt at the end of
// input.
std::optional<std::string> read_hidden_line(const std::string& prompt);

}  // namespace brisvane

#endif  // BRISVANE_CORE_TERMINAL_H_
