/*
 * Parses URL text into a Url by peeling pieces off a string_view in a fixed order: the scheme
 * first, then the fragment and query from the tail, then a "//" authority, with whatever remains
 * becoming the path. Helpers check the userinfo, host and port as the authority is split.
 * url_to_string joins the pieces back together. resolve_url parses both its texts, merges them per
 * RFC 3986 section 5.2 and re-assembles the target. No state is shared between calls.
 */
#include "brisvane_bench/artifacts/url.h"

#include <cctype>
#include <vector>

namespace brisvane::artifacts {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The cast to unsigned char comes first because passing a negative char to std::isxdigit is
// undefined.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Only A-Z are changed, so bytes at or above 0x80 pass through unchanged whatever the locale.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Characters that may appear in a registered host name: unreserved,
// sub-delims and percent signs of pct-encoded triplets.
bool is_reg_name_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  static const std::string_view kOther = "-._~!$&'()*+,;=%";
  return kOther.find(c) != std::string_view::npos;
}

// Returns false only for a malformed port; an empty text returns true and leaves *port untouched,
// so "host:" ends up with no port.
bool parse_port(std::string_view text, std::optional<int>* port) {
  if (text.empty()) return true;  // "host:" is allowed and means no port
  // At most five digits keeps value below 100000, so the int cannot overflow before the 65535
  // check; "08080" has five digits and parses to 8080.
  if (text.size() > 5) return false;
  int value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return false;
  *port = value;
  return true;
}

bool parse_ipv6(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    // Hex groups, colons, an embedded IPv4 tail and a "%25" zone id.
    if (!is_hex(c) && c != ':' && c != '.' && c != '%' && !is_alpha(c) && !is_digit(c)) {
      return false;
    }
  }
  return text.find(':') != std::string_view::npos;
}

bool parse_authority(std::string_view authority, Url* url) {
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    url->userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view literal = authority.substr(1, close - 1);
    if (!parse_ipv6(literal)) return false;
    url->host = std::string(literal);
    url->ipv6_literal = true;
    const std::string_view rest = authority.substr(close + 1);
    if (rest.empty()) return true;
    // After the closing bracket only nothing or ":port" may follow, so "[::1]x" is refused.
    if (rest.front() != ':') return false;
    return parse_port(rest.substr(1), &url->port);
  }
  // Without brackets the first ':' starts the port, so a reg-name host never contains a colon.
  const size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  for (char c : host) {
    if (!is_reg_name_char(c)) return false;
  }
  url->host = std::string(host);
  if (colon == std::string_view::npos) return true;
  return parse_port(authority.substr(colon + 1), &url->port);
}

// Splits off "#fragment" and "?query" from the end of |rest|.
void split_tail(std::string_view* rest, Url* url) {
  // The fragment is cut first, so a '?' inside it stays there: "p#f?x" gives fragment "f?x" and no
  // query.
  const size_t hash = rest->find('#');
  if (hash != std::string_view::npos) {
    url->fragment = std::string(rest->substr(hash + 1));
    *rest = rest->substr(0, hash);
  }
  const size_t question = rest->find('?');
  if (question != std::string_view::npos) {
    url->query = std::string(rest->substr(question + 1));
    *rest = rest->substr(0, question);
  }
}

// RFC 3986 section 5.2.4.
std::string remove_dot_segments(std::string_view path) {
  std::vector<std::string> out;
  const bool absolute = !path.empty() && path.front() == '/';
  size_t pos = absolute ? 1 : 0;
  bool trailing_slash = false;
  // The loop runs once past the last '/', so a trailing empty segment is kept: "/a/" yields
  // segments "a" and "", which join back as "/a/".
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    const std::string_view segment = path.substr(pos, next - pos);
    trailing_slash = false;
    // A final "." or ".." leaves the result ending in '/', so "/a/b/.." becomes "/a/"; after an
    // earlier one, the next segment clears the flag.
    if (segment == ".") {
      trailing_slash = true;
    } else if (segment == "..") {
      // A ".." above the root is dropped rather than refused, so "/../x" becomes "/x".
      if (!out.empty()) out.pop_back();
      trailing_slash = true;
    } else {
      out.emplace_back(segment);
    }
    pos = next + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (trailing_slash && (result.empty() || result.back() != '/')) result += '/';
  return result;
}

std::string merge_paths(const Url& base, std::string_view reference_path) {
  // Base "/x/y" with reference "z" gives "/x/z"; a base with an authority and an empty path gives
  // "/z".
  if (base.has_authority && base.path.empty()) return "/" + std::string(reference_path);
  const size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(reference_path);
  return base.path.substr(0, slash + 1) + std::string(reference_path);
}

}  // namespace

std::string Url::scheme_lower() const { return ascii_lower(scheme); }
std::string Url::host_lower() const { return ascii_lower(host); }

std::string Url::host_for_url() const {
  return ipv6_literal ? "[" + host + "]" : host;
}

std::optional<int> Url::effective_port() const {
  // The scheme is compared in lower case, so "HTTPS" also defaults to 443.
  if (port) return port;
  const std::string s = scheme_lower();
  if (s == "https") return 443;
  if (s == "http") return 80;
  return std::nullopt;
}

std::optional<Url> parse_url(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '\\') return std::nullopt;
  }
  Url url;
  std::string_view rest = text;
  // A scheme is letters first, then letters, digits, "+", "-", "."; the
  // colon must come before any "/", "?" or "#".
  const size_t colon = rest.find(':');
  const size_t delimiter = rest.find_first_of("/?#");
  // A colon after any '/', '?' or '#' belongs to the path, query or fragment, so "a/b:c" has no
  // scheme and its path is "a/b:c".
  if (colon != std::string_view::npos && colon > 0 &&
      (delimiter == std::string_view::npos || colon < delimiter)) {
    const std::string_view scheme = rest.substr(0, colon);
    if (!is_alpha(scheme.front())) return std::nullopt;
    for (char c : scheme) {
      if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    }
    url.scheme = std::string(scheme);
    rest.remove_prefix(colon + 1);
  }
  // Query and fragment are removed before the authority is located, so the authority ends at the
  // next '/' alone.
  split_tail(&rest, &url);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t end = rest.find('/');
    const std::string_view authority = rest.substr(0, end);
    url.has_authority = true;
    if (!parse_authority(authority, &url)) return std::nullopt;
    // The path keeps its leading '/'; with no '/' after the authority, the path is empty.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  url.path = std::string(rest);
  return url;
}

std::string url_to_string(const Url& url) {
  std::string out;
  if (!url.scheme.empty()) out += url.scheme + ":";
  if (url.has_authority) {
    out += "//";
    if (url.userinfo) out += *url.userinfo + "@";
    out += url.host_for_url();
    if (url.port) out += ":" + std::to_string(*url.port);
  }
  out += url.path;
  if (url.query) out += "?" + *url.query;
  if (url.fragment) out += "#" + *url.fragment;
  return out;
}

std::optional<std::string> resolve_url(std::string_view base_text, std::string_view reference) {
  const std::optional<Url> base = parse_url(base_text);
  const std::optional<Url> ref = parse_url(reference);
  if (!base || !ref || base->scheme.empty()) return std::nullopt;
  Url target;
  // A reference with its own scheme is used whole, and only its path is normalised.
  if (!ref->scheme.empty()) {
    target = *ref;
    target.path = remove_dot_segments(ref->path);
  } else {
    target = *ref;
    target.scheme = base->scheme;
    if (!ref->has_authority) {
      target.has_authority = base->has_authority;
      target.userinfo = base->userinfo;
      target.host = base->host;
      target.ipv6_literal = base->ipv6_literal;
      target.port = base->port;
      // An empty reference path keeps the base path and, unless the reference has a query, the
      // base query; the fragment always comes from the reference because target started as a copy
      // of it.
      if (ref->path.empty()) {
        target.path = base->path;
        if (!ref->query) target.query = base->query;
      } else if (ref->path.front() == '/') {
        target.path = remove_dot_segments(ref->path);
      } else {
        // A relative path is appended to the base's directory before dots are removed: base
        // "/a/b/c" with "../d" merges to "/a/b/../d" and becomes "/a/d".
        target.path = remove_dot_segments(merge_paths(*base, ref->path));
      }
    } else {
      target.path = remove_dot_segments(ref->path);
    }
  }
  return url_to_string(target);
}

}  // namespace brisvane::artifacts
