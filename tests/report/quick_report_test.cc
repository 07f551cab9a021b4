/*
 * Checks the quick-report HTML renderer against upload-safe envelopes built by the report fixture.
 * It covers escaping of the five HTML-special characters, the exact text shown for a completed run
 * and for a run refused at discovery, hostile values rendered as text, refusal of envelopes it
 * must not render, and determinism. render wraps render_quick_report with the envelope schema from
 * the source tree. has is a plain substring search, so each expectation pins one exact fragment of
 * markup.
 */
#include <gtest/gtest.h>

#include "brisvane_bench/evidence/envelope.h"
#include "brisvane_bench/report/quick_report.h"
#include "tests/report/report_fixture.h"
#include "tests/support/test_support.h"

namespace brisvane::report {
namespace {

using testing::QuickShape;

// Every render validates against the v1 envelope schema file in the source tree; the schema
// refusal case below depends on it.
const jsonschema::Schema& schema() {
  return evidence::load_envelope_schema(testing::source_dir() / "schema/evidence-envelope-v1.schema.json");
}

std::string render(const Json& envelope) { return render_quick_report(envelope, schema()); }

bool has(const std::string& html, const std::string& text) { return html.find(text) != std::string::npos; }

TEST(EscapeHtml, ReplacesTheFiveSpecialCharacters) {
  // The apostrophe becomes the hex reference &#x27; and the ampersand is not escaped twice: "a&b"
  // turns into "a&amp;b", not "a&amp;amp;b".
  EXPECT_EQ(escape_html("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&#x27;f");
  // Multi-byte UTF-8 (an accented letter and a dash) passes through byte for byte, so only the
  // five ASCII characters are touched.
  EXPECT_EQ(escape_html("caf\xC3\xA9 \xE2\x80\x94"), "caf\xC3\xA9 \xE2\x80\x94");
}

TEST(QuickReport, CompletedRunShowsVerdictsCriteriaAndEvidence) {
  const Json env = testing::upload_safe_quick(QuickShape::kPassed);
  const std::string html = render(env);
  // rfind(prefix, 0) == 0 is a starts-with test: the page must open with the doctype, then an html
  // element with lang "en".
  EXPECT_EQ(html.rfind("<!DOCTYPE html>\n<html lang=\"en\">", 0), 0u);
  // The last eight characters must be the closing html tag followed by a newline.
  EXPECT_EQ(html.substr(html.size() - 8), "</html>\n");
  // Together the fragments cover the header, the verdict badges, the criteria table, throughput
  // shown as mean ± spread with its samples, device and seal rows, and a dark-mode stylesheet;
  // RECOMMENDED stays "not evaluated" and no score is shown.
  for (const char* text : {
           "<title>Quick result (dev)</title>",
           "<meta charset=\"utf-8\">",
           "(developer preview, not a product page)",
           "evidence level <b>",
           "trust is assigned by the receiving service, not by this file.",
           "CAN RUN <span class=\"badge pass\">YES</span>",
           "USABLE <span class=\"badge pass\">YES</span>",
           "RECOMMENDED <span class=\"badge unknown\">not evaluated</span>",
           "There is no score.",
           "<tr><th>Failure</th><td>none recorded</td></tr>",
           "<span class=\"badge unknown\">NOT_MEASURED</span>",
           "<th>Criterion</th><th>Weight</th><th>Status</th><th>Detail</th>",
           "so never reported as healthy: time-to-first-token, host-responsiveness.",
           "3512.25 \xC2\xB1 20.5 tok/s <small>(samples: 3490.0, 3512.25, 3534.5)</small>",
           "<tr><th>Power</th><td>UNAVAILABLE (not measured)</td></tr>",
           "<tr><th>Runtime</th><td>llama-cpp-b4500-linux-cuda</td></tr>",
           "<tr><th>Planned device</th><td>CUDA0 NVIDIA GeForce RTX 4070</td></tr>",
           "CUDA0 \xE2\x80\x94 NVIDIA GeForce RTX 4070 (cuda): 12878086144 bytes total, 12502695936 free, unified memory "
           "\xE2\x80\x94",
           "<tr><th>Envelope</th><td>1.1.0 (upload-safe)</td></tr>",
           "<tr><th>Seal</th><td>VERIFIED</td></tr>",
           "/software/runtime/binaryPath, /execution/command",
           "<th>Sealed file</th><th>SHA-256</th><th>Bytes</th>",
           "@media (prefers-color-scheme: dark)",
       }) {
    EXPECT_TRUE(has(html, text)) << text;
  }
  // Self-contained: nothing is fetched and nothing runs.
  for (const char* text : {"<script", "<link", "src=", "http://", "https://", "@import", "url("}) {
    EXPECT_FALSE(has(html, text)) << text;
  }
}

TEST(QuickReport, RunStoppedBeforePlanningShowsDashesAndNones) {
  // A run refused at discovery has no plan, so the plan rows show an em dash, the lists show
  // placeholder items, and CAN RUN is NO.
  const std::string html = render(testing::upload_safe_quick(QuickShape::kRefusedAtDiscovery));
  for (const char* text : {"<tr><th>Plan target</th><td>\xE2\x80\x94</td></tr>",
                           "<tr><th>Plan id</th><td>\xE2\x80\x94</td></tr>",
                           "<tr><th>Planned device</th><td>\xE2\x80\x94</td></tr>", "<li>no reasons recorded</li>",
                           "<li>none reported</li>", "CAN RUN <span class=\"badge fail\">NO</span>"}) {
    EXPECT_TRUE(has(html, text)) << text;
  }
}

TEST(QuickReport, HostileValuesRenderAsText) {
  // In raw HTML the apostrophes in the script text also appear as &#x27;, while the browser test
  // sees the DOM's re-serialised form.
  const std::string html = render(testing::with_hostile_values(testing::upload_safe_quick(QuickShape::kPassed)));
  EXPECT_FALSE(has(html, "<script"));
  EXPECT_FALSE(has(html, "<img"));
  EXPECT_TRUE(has(html, "&lt;script&gt;document.title=&#x27;owned&#x27;&lt;/script&gt;"));
  EXPECT_TRUE(has(html, "&quot;&gt;&lt;img src=x onerror=alert(1)&gt;"));
}

TEST(QuickReport, RefusesWhatItMustNotRender) {
  const Json safe = testing::upload_safe_quick(QuickShape::kPassed);
  // Each variant changes exactly one field of a valid envelope, so each refusal has a single
  // cause.
  Json local = safe;
  local["envelope"]["representation"] = "local";
  Json research = safe;
  research["source"]["protocol"] = "local-llm-efficiency/research-v2";
  Json broken = safe;
  broken["source"]["files"][0]["sha256"] = "not-a-digest";
  struct Case {
    const char* name;
    Json envelope;
    std::string message;
  };
  // A non-object fails the representation check, so it gets the same message as a local envelope;
  // a schema error is prefixed with "invalid envelope:" and the path of the failing field.
  const std::vector<Case> cases = {
      {"local", local, "only the upload-safe representation can be rendered"},
      {"not an object", Json::array(), "only the upload-safe representation can be rendered"},
      {"research", research, "only brisvane-quick-v1 envelopes can be rendered"},
      {"schema", broken, "invalid envelope: source/files/0/sha256: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      render(c.envelope);
      // Reached only if render returns normally, which counts as a failure.
      ADD_FAILURE() << "rendered";
    } catch (const ValueError& e) {
      // Only the message prefix is compared, leaving the validator's wording after the path free;
      // any exception other than ValueError escapes and fails the test.
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
    }
  }
}

TEST(QuickReport, RenderingIsAFunctionOfTheEnvelope) {
  const Json env = testing::upload_safe_quick(QuickShape::kCpuFallback);
  // Two renders of one envelope must be byte-identical, so no clock, random value or other outside
  // state may enter the page.
  EXPECT_EQ(render(env), render(env));
}

}  // namespace
}  // namespace brisvane::report
