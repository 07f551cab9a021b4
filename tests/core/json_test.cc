#include "brisvane_bench/core/json.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace brisvane {
namespace {

TEST(FormatDouble, ShortestRoundTripInTheFamiliarForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.25e-7, "1.25e-07"},
      {123.456, "123.456"},
      {1e300, "1e+300"},
      {9999999999999998.0, "9999999999999998.0"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {41.23456789012345, "41.23456789012345"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.value), c.text) << c.text;
}

TEST(FormatDouble, RefusesNonFinite) {
  EXPECT_THROW(format_double(std::nan("")), ValueError);
  EXPECT_THROW(format_double(INFINITY), ValueError);
  EXPECT_THROW(write_pretty(Json(-INFINITY)), ValueError);
}

TEST(WriteJson, KeepsIntegersFloatsAndBooleansApart) {
  Json v = Json::array({1, 1.0, true, nullptr, -7, 18446744073709551615ULL});
  EXPECT_EQ(write_one_line(v), "[1, 1.0, true, null, -7, 18446744073709551615]");
  EXPECT_EQ(hashing_canonical(v), "[1,1.0,true,null,-7,18446744073709551615]");
}

TEST(WriteJson, PrettyKeepsMemberOrderAndEndsWithNewline) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = Json::array({1, 2});
  v["empty"] = Json::object();
  v["none"] = Json::array();
  EXPECT_EQ(write_pretty(v),
            "{\n  \"zeta\": 1,\n  \"alpha\": [\n    1,\n    2\n  ],\n  \"empty\": {},\n"
            "  \"none\": []\n}\n");
}

TEST(WriteJson, CanonicalFormsSortKeysByCodePoint) {
  Json v = Json::object();
  v["b"] = 1;
  v["\xc3\xa9"] = "caf\xc3\xa9";  // é sorts after ASCII
  v["a"] = Json::object({{"y", 2}, {"x", 1.5}});
  v["B"] = false;
  EXPECT_EQ(hashing_canonical(v),
            "{\"B\":false,\"a\":{\"x\":1.5,\"y\":2},\"b\":1,\"\xc3\xa9\":\"caf\xc3\xa9\"}");
  EXPECT_EQ(comparison_canonical(v),
            "{\"B\": false, \"a\": {\"x\": 1.5, \"y\": 2}, \"b\": 1, \"\xc3\xa9\": \"caf\xc3\xa9\"}");
}

TEST(WriteJson, EscapesControlCharactersAndOptionallyNonAscii) {
  Json s = std::string("q\"b\\\b\f\n\r\t\x01\x1f\x7f \xc3\xa9 \xf0\x9f\x98\x80");
  EXPECT_EQ(hashing_canonical(s),
            "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \xc3\xa9 \xf0\x9f\x98\x80\"");
  EXPECT_EQ(write_one_line(s),
            "\"q\\\"b\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f \\u00e9 \\ud83d\\ude00\"");
}

TEST(WriteJson, NonAsciiKeysInEveryStyle) {
  Json v = Json::object({{"\xc3\xbc", 1}});
  EXPECT_EQ(write_pretty(v, true), "{\n  \"\\u00fc\": 1\n}\n");
  EXPECT_EQ(write_pretty(v, false), "{\n  \"\xc3\xbc\": 1\n}\n");
}

TEST(ParseJson, TellsTheFailuresApart) {
  struct Case {
    std::string text;
    JsonError::Kind kind;
  } cases[] = {
      {"{\"a\": 1,}", JsonError::Kind::kSyntax},
      {"", JsonError::Kind::kSyntax},
      {"\xef\xbb\xbf{}", JsonError::Kind::kByteOrderMark},
      {"{\"a\": \"\xff\"}", JsonError::Kind::kInvalidUtf8},
      {"\"\xc0\xaf\"", JsonError::Kind::kInvalidUtf8},      // overlong
      {"\"\xed\xa0\x80\"", JsonError::Kind::kInvalidUtf8},  // surrogate
      {"[NaN]", JsonError::Kind::kNonFiniteConstant},
      {"{\"x\": -Infinity}", JsonError::Kind::kNonFiniteConstant},
      {"[1e400]", JsonError::Kind::kNonFiniteNumber},
      {"[-1e999]", JsonError::Kind::kNonFiniteNumber},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const JsonError& e) {
      EXPECT_EQ(e.kind(), c.kind) << c.text << ": " << e.what();
    }
  }
}

TEST(ParseJson, ReportsWhichConstant) {
  try {
    parse_json("{\"s\": \"NaN inside a string\", \"v\": -Infinity}");
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_EQ(e.constant(), "-Infinity");
  }
}

std::string nested(size_t depth, char open = '[', const std::string& inner = "") {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open == '{' ? "{\"k\":" : "[";
  text += inner.empty() ? (open == '{' ? "1" : "") : inner;
  for (size_t i = 0; i < depth; ++i) text += open == '{' ? '}' : ']';
  return text;
}

TEST(ParseJson, RefusesNestingBeyondTheBoundWithoutExhaustingTheStack) {
  struct Case {
    std::string label;
    std::string text;
  } cases[] = {
      {"arrays 10^5", nested(100000)},
      {"arrays 10^6", nested(1000000)},
      {"objects 10^5", nested(100000, '{')},
      {"unclosed 10^6", std::string(1000000, '[')},
      {"one past the bound", nested(kJsonMaxDepth + 1)},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      ADD_FAILURE() << "parsed: " << c.label;
    } catch (const JsonError& e) {
      EXPECT_EQ(e.kind(), JsonError::Kind::kSyntax) << c.label;
      EXPECT_NE(std::string(e.what()).find("nested deeper than 512 levels"), std::string::npos)
          << c.label << ": " << e.what();
    }
  }
}

TEST(ParseJson, AcceptsNestingUpToTheBoundAndIgnoresBracketsInStrings) {
  EXPECT_NO_THROW(parse_json(nested(kJsonMaxDepth)));
  EXPECT_NO_THROW(parse_json(nested(kJsonMaxDepth, '{')));
  // Brackets inside string literals (escaped quotes included) are text.
  const std::string brackets = "\"\\\"" + std::string(2000, '[') + "\"";
  EXPECT_NO_THROW(parse_json(nested(10, '[', brackets)));
}

TEST(ParseJson, RoundTripsThroughTheWriter) {
  const std::string text =
      "{\n  \"b\": 1.0,\n  \"a\": [\n    1,\n    true,\n    null,\n    \"\xc3\xa9\"\n  ],\n"
      "  \"big\": 1e+16\n}\n";
  Json v = parse_json(text);
  EXPECT_TRUE(v["b"].is_number_float());
  EXPECT_TRUE(v["a"][0].is_number_integer());
  EXPECT_EQ(write_pretty(v), text);
}

TEST(Utf8, SanitizeReplacesOnlyBadSequences) {
  EXPECT_EQ(sanitize_utf8("ok \xc3\xa9 \xff end"), "ok \xc3\xa9 \xef\xbf\xbd end");
  EXPECT_EQ(sanitize_utf8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf"));
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));
}

TEST(JsonEqualIgnoringOrder, ComparesDataNotLayout) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  const Case cases[] = {
      {R"({"a": 1, "b": [1, {"c": 2, "d": 3}]})", R"({"b": [1, {"d": 3, "c": 2}], "a": 1})", true},
      {"1", "1.0", true},
      {"18446744073709551615", "18446744073709551615", true},
      {"18446744073709551615", "-1", false},
      {"1", "true", false},
      {"0", "false", false},
      {"null", "{}", false},
      {"[1, 2]", "[2, 1]", false},
      {R"({"a": 1})", R"({"a": 1, "b": null})", false},
      {R"({"a": 1, "b": 2})", R"({"a": 1, "c": 2})", false},
      {R"("1")", "1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_equal_ignoring_order(parse_json(c.a), parse_json(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_equal_ignoring_order(parse_json(c.b), parse_json(c.a)), c.equal) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace brisvane
