// Messages, paths, ordering and load-time failures of the validator, beyond
// what the conformance suite checks (it only looks at valid/invalid).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brisvane_bench/jsonschema/ecma_regex.h"
#include "brisvane_bench/jsonschema/validator.h"

namespace brisvane::jsonschema {
namespace {

Json j(const char* text) { return parse_json(text); }

// Compiles without a registry, sorts the errors and formats each as "<path>: <message>", with
// "<root>" standing for an empty instance path.
std::vector<std::string> messages(const char* schema, const char* instance) {
  std::vector<std::string> out;
  for (const ValidationError& e : sorted(Schema::compile(j(schema)).validate(j(instance)))) {
    out.push_back(format_with_root(e));
  }
  return out;
}

struct MessageCase {
  const char* schema;
  const char* instance;
  // The test expects exactly one error, so any second error also fails the case.
  const char* expected;  // the only error, as "<path>: <message>"
};

class MessageTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(MessageTest, MatchesTheFamiliarWording) {
  const MessageCase& c = GetParam();
  EXPECT_EQ(messages(c.schema, c.instance), std::vector<std::string>{c.expected});
}

// The expected wording quotes strings with single quotes, writes null, true and false as None,
// True and False, and keeps the text of each number as given, so "2.0" stays "2.0".
INSTANTIATE_TEST_SUITE_P(
    Keywords, MessageTest,
    ::testing::Values(
        MessageCase{R"({"required": ["status"]})", "{}", "<root>: 'status' is a required property"},
        MessageCase{R"({"enum": ["a", "b"]})", R"("x")", "<root>: 'x' is not one of ['a', 'b']"},
        MessageCase{R"({"type": "string"})", "1", "<root>: 1 is not of type 'string'"},
        MessageCase{R"({"type": ["string", "null"]})", "1.5", "<root>: 1.5 is not of type 'string', 'null'"},
        MessageCase{R"({"additionalProperties": false})", R"({"x": 1})",
                    "<root>: Additional properties are not allowed ('x' was unexpected)"},
        MessageCase{R"({"properties": {"a": {}}, "additionalProperties": false})", R"({"x": 1, "y": 2, "a": 0})",
                    "<root>: Additional properties are not allowed ('x', 'y' were unexpected)"},
        MessageCase{R"({"pattern": "^a$"})", R"("abc")", "<root>: 'abc' does not match '^a$'"},
        MessageCase{R"({"maximum": 2})", "3", "<root>: 3 is greater than the maximum of 2"},
        MessageCase{R"({"exclusiveMaximum": 2})", "2", "<root>: 2 is greater than or equal to the maximum of 2"},
        MessageCase{R"({"minimum": 2.5})", "1", "<root>: 1 is less than the minimum of 2.5"},
        MessageCase{R"({"exclusiveMinimum": 2})", "2.0", "<root>: 2.0 is less than or equal to the minimum of 2"},
        MessageCase{R"({"multipleOf": 3})", "7", "<root>: 7 is not a multiple of 3"},
        MessageCase{R"({"minItems": 1})", "[]", "<root>: [] is too short"},
        MessageCase{R"({"maxItems": 1})", "[1, 2]", "<root>: [1, 2] is too long"},
        MessageCase{R"({"minLength": 3})", R"("ab")", "<root>: 'ab' is too short"},
        MessageCase{R"({"maxLength": 1})", R"("ab")", "<root>: 'ab' is too long"},
        MessageCase{R"({"uniqueItems": true})", "[1, 1.0]", "<root>: [1, 1.0] has non-unique elements"},
        MessageCase{R"({"const": {"a": null}})", R"({"a": true})", "<root>: {'a': None} was expected"},
        MessageCase{R"({"minProperties": 1})", "{}", "<root>: {} does not have enough properties"},
        MessageCase{R"({"maxProperties": 0})", R"({"a": [true, false]})",
                    "<root>: {'a': [True, False]} has too many properties"},
        MessageCase{R"({"dependentRequired": {"a": ["b"]}})", R"({"a": 1})", "<root>: 'b' is a dependency of 'a'"},
        MessageCase{R"({"not": {"type": "integer"}})", "1", "<root>: 1 should not be valid under {'type': 'integer'}"},
        MessageCase{R"({"anyOf": [{"type": "string"}, {"type": "null"}]})", "1",
                    "<root>: 1 is not valid under any of the given schemas"},
        MessageCase{R"({"oneOf": [{"type": "integer"}, {"minimum": 0}]})", "1",
                    "<root>: 1 is valid under each of {'type': 'integer'}, {'minimum': 0}"},
        MessageCase{R"({"contains": {"type": "string"}})", "[1]",
                    "<root>: [1] does not contain items matching the given schema"},
        MessageCase{R"({"contains": {"type": "string"}, "maxContains": 1})", R"(["a", "b"])",
                    "<root>: Too many items match the given schema (expected at most 1)"},
        MessageCase{R"({"unevaluatedProperties": false})", R"({"u": 1})",
                    "<root>: Unevaluated properties are not allowed ('u' was unexpected)"},
        MessageCase{R"({"properties": {"a": false}})", R"({"a": "it's \"q\"\n"})",
                    R"(a: False schema does not allow 'it\'s "q"\n')"},
        MessageCase{R"({"items": {"properties": {"b": {"type": "integer"}}}})", R"([{}, {"b": "x"}])",
                    "1/b: 'x' is not of type 'integer'"}));

// The schema path follows the keywords actually traversed, through "$ref", not the "$defs"
// location it points to; the report holds the message plus the instance location in subscript
// form.
TEST(ValidationErrorTest, CarriesInstancePathSchemaPathAndReport) {
  Schema schema = Schema::compile(j(R"({"properties": {"list": {"items": {"$ref": "#/$defs/n"}}},
                                        "$defs": {"n": {"type": "number"}}})"));
  std::vector<ValidationError> errors = schema.validate(j(R"({"list": [1, "two"]})"));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].instance_path, (std::vector<Json>{"list", 1}));
  EXPECT_EQ(errors[0].schema_path, "/properties/list/items/$ref/type");
  EXPECT_EQ(errors[0].message, "'two' is not of type 'number'");
  EXPECT_EQ(format_path(errors[0]), "list/1");
  EXPECT_EQ(format_with_root(errors[0]), "list/1: 'two' is not of type 'number'");
  EXPECT_NE(errors[0].report.find("'two' is not of type 'number'"), std::string::npos);
  EXPECT_NE(errors[0].report.find("['list'][1]"), std::string::npos);
}

// validate gathers every error instead of stopping at the first, and sorted orders them by report
// text, which here places the maximum error for "n" after the errors for "x" and "y".
TEST(ValidationErrorTest, CollectsEveryErrorAndSortsThemByReport) {
  Schema schema = Schema::compile(j(R"({"required": ["z", "a"], "properties": {"n": {"maximum": 1}},
                                        "additionalProperties": {"type": "string"}})"));
  std::vector<ValidationError> errors = sorted(schema.validate(j(R"({"n": 5, "x": 1, "y": 2})")));
  std::vector<std::string> got;
  for (const auto& e : errors) got.push_back(format_with_root(e));
  EXPECT_EQ(got, (std::vector<std::string>{"<root>: 'a' is a required property", "<root>: 'z' is a required property",
                                           "x: 1 is not of type 'string'", "y: 2 is not of type 'string'",
                                           "n: 5 is greater than the maximum of 1"}));
  EXPECT_FALSE(schema.is_valid(j(R"({"n": 5, "x": 1, "y": 2})")));
  EXPECT_TRUE(schema.is_valid(j(R"({"z": "0", "a": "0", "n": 1})")));
}

// format_path joins tokens with "/" without escaping, so an empty key becomes a leading slash and
// "a/b" reads like two keys.
TEST(ValidationErrorTest, FormatPathKeepsEmptyAndSlashedKeys) {
  ValidationError e{{Json(""), Json("a/b"), Json(3)}, "", "m", "m"};
  EXPECT_EQ(format_path(e), "/a/b/3");
  EXPECT_EQ(format_with_root(ValidationError{{}, "", "m", "m"}), "<root>: m");
  EXPECT_EQ(format_path(ValidationError{{}, "", "m", "m"}), "");
}

// Equality compares numbers by value, also inside arrays and objects, never equates booleans with
// numbers, and ignores object key order.
TEST(EqualityTest, NumbersByValueBooleansApart) {
  Schema enum_schema = Schema::compile(j(R"({"enum": [1, [0], {"a": 2}]})"));
  EXPECT_TRUE(enum_schema.is_valid(j("1.0")));
  EXPECT_TRUE(enum_schema.is_valid(j("[0.0]")));
  EXPECT_TRUE(enum_schema.is_valid(j(R"({"a": 2.0})")));
  EXPECT_FALSE(enum_schema.is_valid(j("true")));
  EXPECT_FALSE(enum_schema.is_valid(j("[false]")));
  Schema unique = Schema::compile(j(R"({"uniqueItems": true})"));
  EXPECT_TRUE(unique.is_valid(j("[1, true, 0, false, null]")));
  EXPECT_FALSE(unique.is_valid(j(R"([{"a": 1, "b": 2}, {"b": 2, "a": 1.0}])")));
  // These integers are 2^53+1 and 2^53, which a double cannot tell apart, so distinct results show
  // integers are compared exactly.
  EXPECT_TRUE(unique.is_valid(j("[9007199254740993, 9007199254740992]")));
}

// Lengths count code points: é plus a surrogate-pair emoji is 2, three é is 3.
TEST(LengthTest, CountsCodePoints) {
  Schema schema = Schema::compile(j(R"({"maxLength": 2, "minLength": 2})"));
  EXPECT_TRUE(schema.is_valid(j(R"("\u00e9\ud83d\ude00")")));
  EXPECT_FALSE(schema.is_valid(j(R"("\u00e9\u00e9\u00e9")")));
}

// Every schema here fails at compile time rather than during validation: unresolvable references,
// remote references with no registry entry, bad regexes even in unused "$defs", ill-typed keyword
// values and an empty allOf.
TEST(SchemaErrorTest, BadSchemasFailAtCompile) {
  const char* bad[] = {
      R"({"$ref": "#/$defs/missing"})",
      R"({"$ref": "http://example.com/elsewhere.json"})",
      R"({"properties": {"a": {"$ref": "#nowhere"}}})",
      R"({"pattern": "(unclosed"})",
      R"({"patternProperties": {"[z-a]": {}}})",
      R"({"$defs": {"unused": {"pattern": "*"}}})",
      R"({"type": "text"})",
      R"({"minLength": -1})",
      R"({"required": "a"})",
      R"({"allOf": []})",
      R"({"properties": {"a": 3}})",
      R"({"multipleOf": 0})",
      R"("not a schema")",
  };
  for (const char* text : bad) {
    EXPECT_THROW(Schema::compile(j(text)), SchemaError) << text;
  }
  try {
    Schema::compile(j(R"({"properties": {"a": {"$ref": "#/$defs/missing"}}})"));
    FAIL();
  } catch (const SchemaError& e) {
    // The message names the location of the failing "$ref" as well as the reference itself.
    EXPECT_NE(std::string(e.what()).find("#/properties/a/$ref"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("unresolvable reference '#/$defs/missing'"), std::string::npos) << e.what();
  }
}

// Remote documents are found by their absolute URI in the registry; with no registry, the same
// reference throws at compile time.
TEST(ReferenceTest, RemoteDocumentsComeOnlyFromTheRegistry) {
  Registry registry{{"https://example.com/defs.json", j(R"({"$defs": {"id": {"type": "string"}}})")}};
  Schema schema = Schema::compile(j(R"({"$ref": "https://example.com/defs.json#/$defs/id"})"), registry);
  EXPECT_TRUE(schema.is_valid(j(R"("x")")));
  EXPECT_FALSE(schema.is_valid(j("1")));
  EXPECT_THROW(Schema::compile(j(R"({"$ref": "https://example.com/defs.json"})")), SchemaError);
}

// The 2020-12 meta-schema resolves without any registry, so schemas can themselves be validated,
// here rejecting a string minimum.
TEST(ReferenceTest, ValidatesSchemasAgainstTheBuiltInMetaSchema) {
  Schema meta = Schema::compile(j(R"({"$ref": "https://json-schema.org/draft/2020-12/schema"})"));
  EXPECT_TRUE(meta.is_valid(j(R"({"type": "object", "properties": {"a": {"minimum": 1}}})")));
  EXPECT_FALSE(meta.is_valid(j(R"({"properties": {"a": {"minimum": "1"}}})")));
}

// Reference cycles compile, but validating through them ends with an error instead of recursing
// forever.
TEST(ReferenceTest, EndlessSelfReferenceFailsInsteadOfHanging) {
  Schema loop = Schema::compile(j(R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}},
                                      "$ref": "#/$defs/a"})"));
  EXPECT_FALSE(loop.is_valid(j("1")));
  ASSERT_FALSE(loop.validate(j("1")).empty());
  Schema self = Schema::compile(j(R"({"anyOf": [{"$ref": "#"}]})"));
  EXPECT_FALSE(self.is_valid(j("1")));
}

TEST(NestingTest, DeepInstancesAreRefusedNotCrashed) {
  // The strict parser refuses such text already; values built in memory
  // reach the validator without it, so they are built here with the
  // library's own (iterative) parser.
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  Schema schema = Schema::compile(j(R"({"uniqueItems": true, "items": {"$ref": "#"}})"));
  // The instance is 100000 arrays deep; validation must return one nesting-limit error, not
  // overflow the stack.
  std::vector<ValidationError> errors = schema.validate(Json::parse(deep));
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].message.find("nested more than"), std::string::npos);
  std::string nested_schema;
  for (int i = 0; i < 100000; ++i) nested_schema += R"({"not":)";
  nested_schema += "true" + std::string(100000, '}');
  // A schema nested 100000 levels deep through "not" is refused by compile with SchemaError.
  EXPECT_THROW(Schema::compile(Json::parse(nested_schema)), SchemaError);
}

TEST(PatternTest, FollowsEcmaScriptWhereThatDiffersFromPcre) {
  struct Case { const char* pattern; const char* subject; bool matches; };
  const Case cases[] = {
      {"^\\d$", "\u0661", false},        // \d is ASCII-only
      {"^\\w$", "\u00e9", false},        // so is \w
      {"^\\s$", "\ufeff", true},         // \s includes the BOM
      {"^\\s$", "\u00a0", true},
      {"^.$", "\u2028", false},          // "." stops at every line terminator
      {"^abc$", "abc\n", false},         // "$" does not match before a final newline
      {"^\\u00e9$", "\u00e9", true},
      {"^\\u{1F600}$", "\U0001F600", true},
      {"^\\p{L}+$", "\u00e9t\u00e9", true},
      {"[]", "a", false},
      {"^[^]$", "\n", true},
      {"a\\bb", "ab", false},
      {"\\bcaf", "caf\u00e9", true},
      {"^[\\d-]+$", "1-2", true},
      {"^\\p{Letter}+$", "\u00e9t\u00e9", true},
      {"^\\p{General_Category=Decimal_Number}+$", "\u09ea", true},
      {"^\\P{digit}$", "4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EcmaRegex(c.pattern).search(c.subject), c.matches) << c.pattern << " on " << c.subject;
  }
}

// A nested quantifier over 40 "a"s followed by a failing character must still return false, and
// the matching case true.
TEST(PatternTest, CatastrophicBacktrackingIsBounded) {
  EcmaRegex re("^(a+)+$");
  EXPECT_FALSE(re.search(std::string(40, 'a') + "!"));
  EXPECT_TRUE(re.search(std::string(40, 'a')));
}

// "format" is treated as an annotation only, so an invalid date still passes.
TEST(AnnotationTest, FormatIsNotAsserted) {
  Schema schema = Schema::compile(j(R"({"format": "email", "properties": {"d": {"format": "date"}}})"));
  EXPECT_TRUE(schema.is_valid(j(R"({"d": "not a date"})")));
}

}  // namespace
}  // namespace brisvane::jsonschema
