/*
 * Tests scrub_text, which swaps local filesystem paths in free text for "<local-path>" and counts
 * the swaps. One table covers Unix, Windows, UNC and home-directory forms, punctuation around a
 * path, and text that only resembles a path, such as URLs, fractions and relative paths. Two
 * single cases then fix how the path rules are ordered and how bytes that are not valid UTF-8 are
 * handled.
 */
#include <gtest/gtest.h>

#include "brisvane_bench/evidence/scrub.h"

namespace brisvane::evidence {
namespace {

TEST(ScrubText, ReplacesPathsAndKeepsClosingPunctuation) {
  const struct {
    const char* in;
    const char* out;
    int count;
  } cases[] = {
      {"cannot open /home/alice/models/x.gguf.", "cannot open <local-path>.", 1},
      {"failed (see /tmp/run/stderr.log).", "failed (see <local-path>).", 1},
      {"at [/opt/llama/bin], then /var/x: done", "at [<local-path>], then <local-path>: done", 2},
      {"C:\\Users\\bob\\x.gguf and ~/models/y", "<local-path> and <local-path>", 2},
      {"\\\\server\\share\\dir x C:/data y ~\\z", "<local-path> x <local-path> y <local-path>", 3},
      {"trailing slash /usr/lib/ ok", "trailing slash <local-path>/ ok", 1},
      {"\"/quoted/path\" and '/other'", "\"<local-path>\" and '<local-path>'", 2},
      {"unicode /home/jürgen/ü.txt\u00a0end", "unicode <local-path>\u00a0end", 1},
      {"see https://example.com/a/b and a/b and ./x and ../y", "see https://example.com/a/b and a/b and ./x and ../y",
       0},
      {"ratio 3/4, w/ GPU, a-/b, x~/y, lone / slash", "ratio 3/4, w/ GPU, a-/b, x~/y, lone / slash", 0},
      {"copy //opt//x failed", "copy <local-path> failed", 1},
      {"at /opt//llama///bin.", "at <local-path>.", 1},
      {"url https://example.com//a and file:///etc/x", "url https://example.com//a and file:///etc/x", 0},
      {"", "", 0},
  };
  // Each case is scrubbed twice; the second pass must change nothing and count zero, so the
  // "<local-path>" marker itself must never match as a path.
  for (const auto& c : cases) {
    const ScrubResult r = scrub_text(c.in);
    EXPECT_EQ(r.text, c.out) << c.in;
    EXPECT_EQ(r.replacements, c.count) << c.in;
    const ScrubResult again = scrub_text(r.text);
    EXPECT_EQ(again.text, r.text) << "scrubbing is idempotent: " << c.in;
    EXPECT_EQ(again.replacements, 0) << c.in;
  }
}

// The expected count of 2 means "D:\a~/b" is consumed as one Windows path, including the "~/b"
// inside it, rather than yielding a separate home-path match.
TEST(ScrubText, WindowsPathIsReplacedBeforeHomePath) {
  const ScrubResult r = scrub_text("D:\\a~/b then ~/c");
  EXPECT_EQ(r.text, "<local-path> then <local-path>");
  EXPECT_EQ(r.replacements, 2);
}

TEST(ScrubText, IllFormedUtf8IsReplacedNotRejected) {
  // The 0xFF byte comes back as the three-byte UTF-8 encoding of U+FFFD, and the path after it is
  // still replaced.
  const ScrubResult r = scrub_text("bad \xff /tmp/x");
  EXPECT_EQ(r.text, "bad \xEF\xBF\xBD <local-path>");
  EXPECT_EQ(r.replacements, 1);
}

}  // namespace
}  // namespace brisvane::evidence
