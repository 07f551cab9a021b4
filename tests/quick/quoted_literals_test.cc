// Every message that shows a value as a quoted literal uses the one rule of
// core/text.h. The quick module is the first that links all of its users,
// so the agreement is checked here.
#include <gtest/gtest.h>

#include "brisvane_bench/artifacts/catalogue.h"
#include "brisvane_bench/core/text.h"
#include "brisvane_bench/evidence/trace.h"
#include "brisvane_bench/jsonschema/values.h"
#include "brisvane_bench/planner/reasons.h"

namespace brisvane {
namespace {

TEST(QuotedLiteralsTest, EveryUserQuotesTextTheSameWay) {
  const std::string texts[] = {"plain", "it's", "say \"hi\"", "line\nfeed", "\xee\x80\x80", "bad\xff"};
  for (const std::string& text : texts) {
    const std::string expected = quote_literal(text);
    EXPECT_EQ(artifacts::quote_literal(text), expected) << text;
    EXPECT_EQ(quote_raw(Json(text)), expected) << text;
    EXPECT_EQ(jsonschema::python_repr(std::string_view(text)), expected) << text;
    if (is_valid_utf8(text)) {  // a JSON string is valid UTF-8
      EXPECT_EQ(evidence::literal(Json(text)), expected) << text;
      EXPECT_EQ(jsonschema::python_repr(Json(text)), expected) << text;
    }
  }
}

}  // namespace
}  // namespace brisvane
