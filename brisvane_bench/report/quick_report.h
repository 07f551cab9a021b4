// The developer HTML preview of one Quick run's upload-safe envelope.
//
// One self-contained page (a single inline style sheet, no scripts, no
// external resources) that shows exactly what the envelope says and how the
// classifier reached its verdicts: verdicts with their criteria and never a
// score, "UNKNOWN" and "NOT_MEASURED" never shown as healthy, RECOMMENDED as
// "not evaluated", the evidence level and host state up front. Every value
// taken from the envelope is HTML-escaped.
//
// Rendering is pure: a function of the envelope (and the envelope schema it
// is checked against); no clock, file or network access.
#ifndef BRISVANE_REPORT_QUICK_REPORT_H_
#define BRISVANE_REPORT_QUICK_REPORT_H_

#include <string>
#include <string_view>

#include "brisvane_bench/core/json.h"

namespace brisvane::jsonschema {
class Schema;
}

namespace brisvane::report {

// The page as UTF-8 text, ending with a newline after </html>. Throws
// ValueError:
//   "only the upload-safe representation can be rendered"
//   "only brisvane-quick-v1 envelopes can be rendered"
//   "invalid envelope: <first schema error>"
std::string render_quick_report(const Json& envelope, const jsonschema::Schema& envelope_schema);
// As above, against the envelope schema of the data root (ValueError when
// it cannot be read).
std::string render_quick_report(const Json& envelope);

// "&", "<", ">", '"' and "'" replaced by character references.
std::string escape_html(std::string_view text);

}  // namespace brisvane::report

#endif  // BRISVANE_REPORT_QUICK_REPORT_H_
