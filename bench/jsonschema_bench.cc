// Validation cost of a realistic record: a ~200 KiB document against a schema
// of about a hundred keywords, compiled once outside the timed loop.
#include <benchmark/benchmark.h>

#include <string>

#include "brisvane_bench/jsonschema/validator.h"

namespace {

using brisvane::Json;
using brisvane::jsonschema::Schema;

// The schema exercises $ref into $defs, regex patterns, a date-time format, enums, uniqueItems and
// if/then/else, with additionalProperties false both at the top level and for each sample. Every
// generated sample has status "ok", so validation always takes the else branch, which forbids an
// "error" member.
const char* kSchema = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "type": "object",
  "required": ["schemaVersion", "run", "samples"],
  "additionalProperties": false,
  "properties": {
    "schemaVersion": {"const": "0.1"},
    "run": {
      "type": "object",
      "required": ["id", "startedAt", "host"],
      "properties": {
        "id": {"type": "string", "pattern": "^[0-9a-f-]{8,}$"},
        "startedAt": {"type": "string", "format": "date-time", "minLength": 20},
        "host": {"$ref": "#/$defs/host"}
      }
    },
    "samples": {"type": "array", "minItems": 1, "items": {"$ref": "#/$defs/sample"}},
    "notes": {"type": "array", "items": {"type": "string", "maxLength": 200}}
  },
  "$defs": {
    "host": {
      "type": "object",
      "required": ["os", "cpu", "memoryBytes"],
      "properties": {
        "os": {"enum": ["linux", "macos", "windows"]},
        "cpu": {"type": "string", "minLength": 1},
        "memoryBytes": {"type": "integer", "minimum": 0}
      }
    },
    "sample": {
      "type": "object",
      "required": ["index", "label", "tokensPerSecond", "status", "tags"],
      "additionalProperties": false,
      "properties": {
        "index": {"type": "integer", "minimum": 0},
        "label": {"type": "string", "pattern": "^[a-z]+-[0-9]+$", "maxLength": 64},
        "tokensPerSecond": {"type": "number", "exclusiveMinimum": 0, "maximum": 100000},
        "status": {"enum": ["ok", "failed", "skipped", "UNKNOWN"]},
        "tags": {"type": "array", "uniqueItems": true, "maxItems": 8, "items": {"type": "string"}},
        "device": {
          "type": "object",
          "properties": {
            "name": {"type": "string"},
            "layers": {"type": "integer", "minimum": 0, "maximum": 1000}
          },
          "required": ["name"]
        },
        "error": {"type": ["string", "null"]}
      },
      "if": {"properties": {"status": {"const": "failed"}}},
      "then": {"required": ["error"]},
      "else": {"not": {"required": ["error"]}}
    }
  }
})";

// Appends samples until an estimate of the serialized size reaches target_bytes.
Json make_document(size_t target_bytes) {
  Json doc = {{"schemaVersion", "0.1"},
              {"run", {{"id", "0123abcd-0000"}, {"startedAt", "2024-01-01T00:00:00Z"},
                       {"host", {{"os", "linux"}, {"cpu", "x86"}, {"memoryBytes", 17179869184}}}}},
              {"samples", Json::array()}};
  // The estimate starts at 200 bytes for the fixed header members and adds 2 per sample for
  // separators. With samples of about 150 bytes each, a target of 204800 stops after roughly
  // (204800 - 200) / 152, or about 1347 samples.
  size_t bytes = 200;
  for (int i = 0; bytes < target_bytes; ++i) {
    // Every value satisfies the schema. The label matches ^[a-z]+-[0-9]+$, tokensPerSecond runs
    // from 12.5 to 108.5 and so stays above the exclusive minimum of 0, the three tags are always
    // distinct for uniqueItems, and layers stays between 0 and 32.
    Json sample = {{"index", i},
                   {"label", "sample-" + std::to_string(i)},
                   {"tokensPerSecond", 12.5 + i % 97},
                   {"status", "ok"},
                   {"tags", {"cpu", "q4", "run" + std::to_string(i % 5)}},
                   {"device", {{"name", "gpu0"}, {"layers", i % 33}}}};
    // The size is measured on the one-line form, which is the form used for the bytes-processed
    // figure below.
    bytes += brisvane::write_one_line(sample).size() + 2;
    doc["samples"].push_back(std::move(sample));
  }
  return doc;
}

void BM_Validate200KiB(benchmark::State& state) {
  Schema schema = Schema::compile(brisvane::parse_json(kSchema));
  Json doc = make_document(200 * 1024);
  // The document is validated once before timing. An invalid document would time the
  // error-reporting path instead of a clean pass.
  if (!schema.validate(doc).empty()) state.SkipWithError("the generated document must be valid");
  for (auto _ : state) {
    // The same compiled schema and the same document are reused in every iteration, so only
    // validation is measured.
    benchmark::DoNotOptimize(schema.validate(doc));
  }
  // This runs after the loop, so serializing the document adds nothing to the measured time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(brisvane::write_one_line(doc).size()));
}
// Five repetitions are run, and only their aggregates (mean, median, stddev) are reported.
BENCHMARK(BM_Validate200KiB)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Parsing happens outside the loop, so only compilation of the already-parsed schema is timed.
void BM_Compile(benchmark::State& state) {
  Json document = brisvane::parse_json(kSchema);
  for (auto _ : state) benchmark::DoNotOptimize(Schema::compile(document));
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
