// Small text helpers shared by every module.
#ifndef BRISVANE_CORE_TEXT_H_
#define BRISVANE_CORE_TEXT_H_

#include <string>
#include <string_view>

namespace brisvane {

// True for the ASCII white space " \t\n\r\f\v".
bool is_ascii_space(char c);

// |text| without leading and trailing ASCII white space.
std::string_view trim(std::string_view text);
// |text| without trailing ASCII white space.
std::string_view trim_right(std::string_view text);

// Orders "/"-separated relative paths component by component, each
// component compared byte by byte (code point order for UTF-8), so "a/b"
// sorts before "a-b" although '-' precedes '/'.
bool path_components_less(std::string_view a, std::string_view b);

// |text| as a quoted literal, the one form every message uses to show a
// value "as written": in single quotes, or in double quotes when it
// contains a single quote and no double quote. A backslash and the
// enclosing quote are escaped with a backslash; line feed, tab and carriage
// return are written \n, \t, \r; other non-printable characters (Unicode
// categories Other and Separator, the ASCII space excepted) as \xHH, or
// \uHHHH and \UHHHHHHHH above U+00FF; printable non-ASCII characters as
// they are. A byte that is not part of valid UTF-8 is written \xHH.
std::string quote_literal(std::string_view text);

}  // namespace brisvane

#endif  // BRISVANE_CORE_TEXT_H_
