/*
 * Builds the report tests' inputs. It writes a hand-made Quick evidence directory of the requested
 * shape into a temporary directory, lifts it into an envelope and converts that to the upload-safe
 * form. It can also plant the hostile markup texts into three fields that the report renders.
 */
#include "tests/report/report_fixture.h"

#include "brisvane_bench/evidence/adapters/quick.h"
#include "brisvane_bench/evidence/privacy.h"
#include "tests/support/test_support.h"

namespace brisvane::testing {

Json upload_safe_quick(QuickShape shape) {
  TempDir tmp;
  write_quick_evidence(tmp / "evidence", quick_files(shape));
  return evidence::to_upload_safe(evidence::quick::lift(tmp / "evidence"), std::vector<std::string>{"alice"});
}

Json with_hostile_values(Json envelope) {
  envelope["model"]["id"] = kScriptText;
  envelope["outcome"]["failure"] = Json::object({{"classification", "CRASH"}, {"message", kImageText}});
  std::string both = kScriptText;
  both.append(kImageText);
  envelope["classification"]["usable"]["criteria"][0]["detail"] = both;
  return envelope;
}

}  // namespace brisvane::testing
