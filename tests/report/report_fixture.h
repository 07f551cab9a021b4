// Upload-safe Quick envelopes for the report tests.
#ifndef BRISVANE_TESTS_REPORT_REPORT_FIXTURE_H_
#define BRISVANE_TESTS_REPORT_REPORT_FIXTURE_H_

#include "brisvane_bench/core/json.h"
#include "tests/evidence/quick_fixture.h"

namespace brisvane::testing {

// The upload-safe envelope of a hand-made Quick run of |shape|.
Json upload_safe_quick(QuickShape shape);

// Hostile texts planted in rendered fields.
inline constexpr const char* kScriptText = "<script>document.title='owned'</script>";
inline constexpr const char* kImageText = "\"><img src=x onerror=alert(1)>";

// |envelope| with the hostile texts in the model id, the failure message and
// a criterion's detail.
Json with_hostile_values(Json envelope);

}  // namespace brisvane::testing

#endif  // BRISVANE_TESTS_REPORT_REPORT_FIXTURE_H_
