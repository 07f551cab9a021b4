/*
 * Checks the URL parser, printer and redirect resolver together. parse_url splits text into
 * scheme, userinfo, host, port, path, query and fragment, and keeps the input's case.
 * url_to_string rebuilds the exact input from those parts. resolve_url combines a base URL with a
 * Location-style reference, and it, like parse_url, yields nothing rather than a guess when the
 * text is ambiguous or malformed.
 */
#include "brisvane_bench/artifacts/url.h"

#include <gtest/gtest.h>

namespace brisvane::artifacts {
namespace {

TEST(UrlTest, SplitsEveryComponent) {
  const auto url = parse_url("HTTPS://user:pw@Example.COM:8443/a/b%20c.gguf?x=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "HTTPS");
  // The raw fields keep the written case; the _lower accessors return folded copies for
  // comparison.
  EXPECT_EQ(url->scheme_lower(), "https");
  EXPECT_EQ(url->userinfo, "user:pw");
  EXPECT_EQ(url->host, "Example.COM");
  EXPECT_EQ(url->host_lower(), "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b%20c.gguf");
  EXPECT_EQ(url->query, "x=1");
  EXPECT_EQ(url->fragment, "frag");
  EXPECT_EQ(url_to_string(*url), "HTTPS://user:pw@Example.COM:8443/a/b%20c.gguf?x=1#frag");
}

TEST(UrlTest, Ipv6LiteralsAndPorts) {
  const auto v6 = parse_url("https://[::1]:8443/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_TRUE(v6->ipv6_literal);
  // host stores the address without brackets; host_for_url puts them back so a port can follow.
  EXPECT_EQ(v6->host_for_url(), "[::1]");
  EXPECT_EQ(v6->port, 8443);
  const auto plain = parse_url("https://example.org/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->port, std::nullopt);
  // With no port written, effective_port falls back to the scheme's default, 443 for https.
  EXPECT_EQ(plain->effective_port(), 443);
  const auto empty_port = parse_url("https://example.org:/");
  ASSERT_TRUE(empty_port);
  // An empty port after the colon counts as absent, not as port 0.
  EXPECT_EQ(empty_port->port, std::nullopt);
  // The "@" inside the query or fragment is not user information.
  const auto tricky = parse_url("https://good.example#@evil.example/");
  ASSERT_TRUE(tricky);
  EXPECT_EQ(tricky->host, "good.example");
  // With several '@' signs the host begins after the last one.
  const auto last_at = parse_url("https://a@b@host.example/");
  ASSERT_TRUE(last_at);
  EXPECT_EQ(last_at->host, "host.example");
}

TEST(UrlTest, RefusesAmbiguousOrMalformedText) {
  for (const char* text : {"https://a.example\\@b.example/", "https://exa mple.org/",
                           "https://example.org/\t", "https://example.org:99999/",
                           "https://example.org:8x/", "https://[::1/", "https://[::1]x/",
                           "https://ex<ample.org/", "1https://example.org/",
                           "https://a:1:2/"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_url(text));
  }
}

TEST(UrlTest, ResolvesRedirectLocations) {
  const std::string base = "https://host.example/a/b/file?q=1";
  EXPECT_EQ(resolve_url(base, "https://other.example/x"), "https://other.example/x");
  // A scheme-relative reference keeps the base scheme, https, and takes the new authority.
  EXPECT_EQ(resolve_url(base, "//cdn.example/y"), "https://cdn.example/y");
  EXPECT_EQ(resolve_url(base, "/root/z"), "https://host.example/root/z");
  // A relative path replaces the last segment: /a/b/file becomes /a/b/sibling, and the base query
  // q=1 is dropped.
  EXPECT_EQ(resolve_url(base, "sibling"), "https://host.example/a/b/sibling");
  // '..' climbs one level from /a/b/, giving /a/up.
  EXPECT_EQ(resolve_url(base, "../up"), "https://host.example/a/up");
  // A query-only reference keeps the base path and replaces only the query.
  EXPECT_EQ(resolve_url(base, "?r=2"), "https://host.example/a/b/file?r=2");
  EXPECT_EQ(resolve_url(base, "bad\\path"), std::nullopt);
}

}  // namespace
}  // namespace brisvane::artifacts
