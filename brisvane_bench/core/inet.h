// Recognising network addresses in text, with the operating system's own
// address parser so that every form it accepts is recognised and nothing
// else.
#ifndef BRISVANE_CORE_INET_H_
#define BRISVANE_CORE_INET_H_

#include <string_view>

namespace brisvane {

// True when |text| is, as a whole, an IPv6 address in any textual form the
// system parser accepts: full, compressed ("2001:db8::1", "::"), or with an
// embedded IPv4 part ("::ffff:192.0.2.1"). No zone index, no brackets.
bool is_ipv6_text(std::string_view text);

}  // namespace brisvane

#endif  // BRISVANE_CORE_INET_H_
