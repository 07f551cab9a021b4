#include "brisvane_bench/core/inet.h"

#include <string>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

namespace brisvane {

bool is_ipv6_text(std::string_view text) {
  // The longest textual form is 45 characters; anything longer is not one.
  if (text.empty() || text.size() > 45) return false;
  const std::string nul_terminated(text);
  in6_addr address;
  return ::inet_pton(AF_INET6, nul_terminated.c_str(), &address) == 1;
}

}  // namespace brisvane
