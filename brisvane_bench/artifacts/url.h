// A small, strict URL parser (RFC 3986 generic syntax) for the decisions
// that must not be fooled by a URL's spelling: which host a download goes
// to, and which file a source URL names.
//
//   https://user:pw@Example.COM:8443/a/b%20c.gguf?x=1#frag
//   scheme   "https"         (as written; compare case-insensitively)
//   userinfo "user:pw"
//   host     "Example.COM"   (as written; host_lower() lower-cases it)
//   port     8443
//   path     "/a/b%20c.gguf" (as written, never percent-decoded)
//   query    "x=1", fragment "frag"
//
// IPv6 literals are written in brackets and stored without them
// ("https://[::1]:8443/" has host "::1").
//
// The parser refuses rather than guesses: any white space, control
// character or backslash anywhere in the text, a malformed scheme, a bad
// port (non-digits, above 65535) or an unbalanced bracket makes the whole
// URL invalid. A backslash is refused because HTTP clients disagree on
// whether it ends the authority ("https://a.example\@b.example/"), which is
// exactly the kind of ambiguity an allowlist must not depend on.
//
// Thread safety: pure functions.
#ifndef BRISVANE_ARTIFACTS_URL_H_
#define BRISVANE_ARTIFACTS_URL_H_

#include <optional>
#include <string>
#include <string_view>

namespace brisvane::artifacts {

struct Url {
  std::string scheme;             // empty for a relative reference
  bool has_authority = false;     // "//" followed the scheme
  std::optional<std::string> userinfo;
  std::string host;               // without IPv6 brackets; may be empty
  bool ipv6_literal = false;      // host was written in brackets
  std::optional<int> port;        // absent when not written (or empty)
  std::string path;               // as written, possibly empty
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The scheme in lower case.
  std::string scheme_lower() const;
  // The host in lower case (ASCII only; host names are compared as ASCII).
  std::string host_lower() const;
  // The host as it appears in a URL: bracketed when it is an IPv6 literal.
  std::string host_for_url() const;
  // The port, or the scheme's default (443 for https, 80 for http), or
  // absent for other schemes without an explicit port.
  std::optional<int> effective_port() const;
};

// Parses |text|. Returns nullopt when it is not a well-formed URL (see the
// rules above).
std::optional<Url> parse_url(std::string_view text);

// Resolves a redirect's Location value |reference| against |base| (RFC 3986
// section 5.2, with dot segments removed). Returns nullopt when either is
// malformed or the result has no scheme.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

// Re-assembles a parsed URL into text (inverse of parse_url for every URL it
// accepts).
std::string url_to_string(const Url& url);

}  // namespace brisvane::artifacts

#endif  // BRISVANE_ARTIFACTS_URL_H_
