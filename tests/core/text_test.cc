/*
 * Checks the text helpers against fixed expectations: trimming of ASCII white space only, quoting
 * of literals in repr style with escapes for what is not printable, and an ordering of paths by
 * component. Bytes that are not valid UTF-8 must come out escaped, never raw.
 */
#include "brisvane_bench/core/text.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brisvane {
namespace {

TEST(TrimTest, RemovesAsciiWhiteSpaceOnly) {
  struct Case {
    std::string text, trimmed, right;
  };
  const Case cases[] = {
      {"", "", ""},
      {" \t\r\n\f\v", "", ""},
      {"  a b  ", "a b", "  a b"},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII
      {"x\n", "x", "x"},
  };
  for (const Case& c : cases) {
    // trim_right keeps leading blanks, as the third case shows; the no-break space is two
    // non-ASCII bytes, so neither call removes it.
    EXPECT_EQ(trim(c.text), c.trimmed) << c.text;
    EXPECT_EQ(trim_right(c.text), c.right) << c.text;
  }
}

// Expected texts are Python's repr() of the same strings: an independent
// reference for the quoting rule.
TEST(QuoteLiteralTest, AgreesWithThePythonReference) {
  struct Case {
    std::string text, quoted;
  };
  const Case cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"it's \"x\"", "'it\\'s \"x\"'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"line\nfeed", "'line\\nfeed'"},
      {"tab\there", "'tab\\there'"},
      {"back\\slash", "'back\\\\slash'"},
      {"\xee\x80\x80", "'\\ue000'"},                  // U+E000, private use
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},               // printable non-ASCII as is
      {"\xc2\xa0", "'\\xa0'"},                        // no-break space
      {"\xe2\x80\x8b", "'\\u200b'"},                  // zero-width space
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},          // language tag
      {"\x7f", "'\\x7f'"},
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},     // emoji, printable
      {"\xcd\xb8", "'\\u0378'"},                      // unassigned
      {std::string("a\0b", 3), "'a\\x00b'"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_literal(c.text), c.quoted) << c.text;
}

TEST(QuoteLiteralTest, InvalidBytesAreShownEscapedNeverRaw) {
  // Each byte outside a valid sequence is escaped on its own, so all three bytes of the encoded
  // surrogate appear.
  EXPECT_EQ(quote_literal("a\xff" "b"), "'a\\xffb'");
  EXPECT_EQ(quote_literal("\xc3"), "'\\xc3'");          // truncated sequence
  EXPECT_EQ(quote_literal("\xed\xa0\x80"), "'\\xed\\xa0\\x80'");  // encoded surrogate
}

TEST(PathComponentsLessTest, OrdersByComponentThenLength) {
  std::vector<std::string> paths = {"a-b", "a/b", "a", "b", "a/b/c", "a/", "A", "a.b"};
  std::sort(paths.begin(), paths.end(), path_components_less);
  // Components compare first, so a/ and a/b sort before a-b though '-' is below '/' in byte order;
  // equal leading components put the shorter path first, and A sorts before a.
  EXPECT_EQ(paths, (std::vector<std::string>{"A", "a", "a/", "a/b", "a/b/c", "a-b", "a.b", "b"}));
  // A path is not less than itself, as the strict weak ordering std::sort needs.
  EXPECT_FALSE(path_components_less("x/y", "x/y"));
}

}  // namespace
}  // namespace brisvane
