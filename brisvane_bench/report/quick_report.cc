/*
 * Renders one upload-safe Quick envelope as a single self-contained HTML page. render_quick_report
 * first runs check, which refuses a wrong representation, a wrong protocol or a schema failure. It
 * then reads the classification, plan, measurements, hardware and source sections through at and
 * member, which turn any missing or mistyped part into one shared null value. Each value passes
 * through v, code or badge, so it is escaped and a null shows as the dash. The small builders each
 * return an HTML fragment, and these are concatenated in page order.
 */
#include "brisvane_bench/report/quick_report.h"

#include "brisvane_bench/evidence/envelope.h"
#include "brisvane_bench/evidence/trace.h"
#include "brisvane_bench/jsonschema/validator.h"

namespace brisvane::report {
namespace {

constexpr const char* kDash = "\xE2\x80\x94";  // U+2014, shown for a missing value

// The page's only style sheet, inlined into the head so the page loads nothing else. The second
// block of custom properties replaces every colour when the viewer prefers a dark scheme, and the
// badge classes pass, fail and unknown map to the three status colours.
const char* kStyle = R"css(
:root {
  --background: #fff; --text: #1b1d21; --muted: #5d6470; --lines: #d9dce1;
  --pass: #1d6b3a; --fail: #a3261b; --unknown: #7a5b00; --banner: #fff6db;
  color-scheme: light dark;
}
@media (prefers-color-scheme: dark) {
  :root {
    --background: #16181c; --text: #e7e9ec; --muted: #9aa1ab; --lines: #33373e;
    --pass: #5fd08a; --fail: #ff8a7a; --unknown: #e6c35c; --banner: #2f2a17;
  }
}
body {
  background: var(--background); color: var(--text);
  font: 15px/1.5 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
  max-width: 960px; margin: 0 auto; padding: 16px;
}
h1 { font-size: 1.4rem; }
h2 { font-size: 1.1rem; margin-top: 2rem; border-bottom: 1px solid var(--lines); }
small, .muted { color: var(--muted); }
.scroll { overflow-x: auto; }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; vertical-align: top; padding: 4px 8px; border-bottom: 1px solid var(--lines); }
code { font-size: 0.8rem; word-break: break-all; }
.banner { background: var(--banner); padding: 8px 12px; border-radius: 6px; }
.badge { font-weight: 600; }
.badge.pass { color: var(--pass); }
.badge.fail { color: var(--fail); }
.badge.unknown { color: var(--unknown); }
.verdicts { font-size: 1.2rem; }
)css";

// One default-constructed Json, which is null, shared by every lookup that finds nothing. Because
// it is a function-local static, the references handed out stay valid after the call returns.
const Json& null_json() {
  static const Json value;
  return value;
}

// The value at |pointer|, or null when it is missing.
const Json& at(const Json& document, const std::string& pointer) {
  const Json* found = evidence::find_pointer(document, pointer);
  return found ? *found : null_json();
}

// Looks up |key| only in an object. A non-object (null, array, string) or a missing key gives the
// shared null, so chained lookups such as member(member(cls, "canRun"), "verdict") never throw.
const Json& member(const Json& object, const char* key) {
  if (!object.is_object()) return null_json();
  auto it = object.find(key);
  return it == object.end() ? null_json() : *it;
}

// Plain text for a value before escaping. Null becomes the dash, a string is taken without JSON
// quotes, a boolean becomes True or False, and a float goes through format_double. Integers,
// objects and arrays become one-line JSON, so an object keeps its braces.
std::string as_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return kDash;
    case Json::value_t::string: return value.get_ref<const std::string&>();
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_float: return format_double(value.get<double>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::object:
    case Json::value_t::array:
    default: return write_one_line(value);
  }
}

// The escaped text of a value; "—" for a missing or null one.
std::string v(const Json& value) { return value.is_null() ? kDash : escape_html(as_text(value)); }

// Wraps the escaped text in a code element, whose style breaks anywhere, for hashes and ids. A
// null gets the bare dash without the element.
std::string code(const Json& value) { return value.is_null() ? kDash : "<code>" + v(value) + "</code>"; }

// Only the strings PASS and YES get the pass colour, and only FAIL and NO get the fail colour. Any
// other word, a non-string, or null (shown as the dash) falls to unknown, so UNKNOWN and
// NOT_MEASURED are never coloured as healthy.
std::string badge(const Json& status) {
  const std::string word = status.is_string() ? status.get<std::string>() : "";
  const char* kind = (word == "PASS" || word == "YES") ? "pass" : (word == "FAIL" || word == "NO") ? "fail" : "unknown";
  return std::string("<span class=\"badge ") + kind + "\">" + v(status) + "</span>";
}

// Only |label| is escaped here. |rendered| is inserted as it is, so callers must pass HTML that is
// already escaped, such as the output of v, code or badge.
std::string row(const std::string& label, const std::string& rendered) {
  return "<tr><th>" + escape_html(label) + "</th><td>" + rendered + "</td></tr>\n";
}

// Wide tables scroll sideways inside their own box instead of the page.
std::string table(const std::string& rows) { return "<div class=\"scroll\"><table>\n" + rows + "</table></div>\n"; }

// Handles three shapes. An object shows mean, separator, stddev and unit, then its samples: an
// array is comma-joined, anything else is shown as one value. For example {mean: 12, stddev: 1,
// unit: "t/s", samples: [11, 13]} shows 12, the separator, 1 t/s, then (samples: 11, 13).
std::string throughput(const Json& value) {
  if (value.is_object()) {
    const Json& samples = member(value, "samples");
    std::string shown;
    if (samples.is_array()) {
      for (size_t i = 0; i < samples.size(); ++i) shown += (i ? ", " : "") + v(samples[i]);
    } else {
      shown = v(samples);
    }
    return v(member(value, "mean")) + " \xC2\xB1 " + v(member(value, "stddev")) + " " + v(member(value, "unit")) +
           " <small>(samples: " + shown + ")</small>";
  }
  // Comparing a Json with a string is false for any non-string, so a number skips the not-measured
  // note and is shown plainly below.
  if (value.is_null() || value == "UNAVAILABLE" || value == "UNKNOWN") {
    std::string out = v(value);
    out.append(" (not measured)");
    return out;
  }
  return v(value);
}

// One row per element of criteria, with a header row always present; a missing or non-array
// criteria leaves only that header. Only a critical value of exactly true reads critical; false,
// absent or non-boolean reads informational.
std::string criteria_table(const Json& block) {
  std::string rows = "<tr><th>Criterion</th><th>Weight</th><th>Status</th><th>Detail</th></tr>\n";
  const Json& criteria = member(block, "criteria");
  if (criteria.is_array()) {
    for (const Json& c : criteria) {
      const Json& critical = member(c, "critical");
      rows += "<tr><td>" + v(member(c, "id")) + "</td><td>" +
              (critical == true ? "critical" : "informational") + "</td><td>" + badge(member(c, "status")) +
              "</td><td>" + v(member(c, "detail")) + "</td></tr>\n";
    }
  }
  return table(rows);
}

// Uses scopeLimitations when it is a non-empty array. Otherwise it uses the ids of criteria whose
// status is NOT_MEASURED, and with neither the line says none. Each id is escaped before joining,
// so the joined text needs no further escaping.
std::string not_measured_line(const Json& usable) {
  std::vector<std::string> ids;
  const Json& limits = member(usable, "scopeLimitations");
  if (limits.is_array() && !limits.empty()) {
    for (const Json& id : limits) ids.push_back(v(id));
  } else if (member(usable, "criteria").is_array()) {
    for (const Json& c : member(usable, "criteria")) {
      if (member(c, "status") == "NOT_MEASURED") ids.push_back(v(member(c, "id")));
    }
  }
  std::string joined;
  for (size_t i = 0; i < ids.size(); ++i) joined += (i ? ", " : "") + ids[i];
  return "<p><small>Not measured by this protocol, so never reported as healthy: " +
         (ids.empty() ? std::string("none") : joined) + ".</small></p>\n";
}

// Each field missing from a device shows as the dash. A missing, empty or non-array value yields a
// single none-reported item, so the list is never empty.
std::string devices_list(const Json& devices) {
  std::string items;
  if (devices.is_array()) {
    for (const Json& d : devices) {
      items += "<li>" + v(member(d, "deviceId")) + " \xE2\x80\x94 " + v(member(d, "name")) + " (" +
               v(member(d, "backend")) + "): " + v(member(d, "totalBytes")) + " bytes total, " +
               v(member(d, "freeBytes")) + " free, unified memory " + v(member(d, "unifiedMemory")) +
               " <small>source: " + v(member(d, "source")) + "</small></li>\n";
    }
  }
  if (items.empty()) items = "<li>none reported</li>\n";
  return "<p>Devices as reported by the runtime:</p>\n<ul>\n" + items + "</ul>\n";
}

// A missing, empty or non-array reasons value yields a single placeholder item instead of an empty
// list.
std::string reasons_list(const Json& reasons) {
  std::string items;
  if (reasons.is_array()) {
    for (const Json& r : reasons) {
      // A reason is {kind, statement}; a bare statement has no kind.
      const Json& kind = r.is_object() ? member(r, "kind") : null_json();
      // A non-object reason is itself the statement, so its kind is null and shows as the dash.
      const Json& statement = r.is_object() ? member(r, "statement") : r;
      items += "<li><b>[" + v(kind) + "]</b> " + v(statement) + "</li>\n";
    }
  }
  if (items.empty()) items = "<li>no reasons recorded</li>\n";
  return "<p>Why this plan:</p>\n<ul>\n" + items + "</ul>\n";
}

// Unlike v, this returns plain none rather than the dash for a missing, non-array or empty list.
// Each element is escaped before the comma join.
std::string joined_or_none(const Json& list) {
  if (!list.is_array() || list.empty()) return "none";
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + v(list[i]);
  return out;
}

// Checks in this order: representation, then protocol, then schema. A wrong kind of envelope is
// therefore reported as such, not as a schema error. A missing field compares unequal and is
// refused the same way, and only the first schema error goes into the message.
void check(const Json& envelope, const jsonschema::Schema& schema) {
  if (at(envelope, "/envelope/representation") != evidence::REPRESENTATION_UPLOAD_SAFE) {
    throw ValueError("only the upload-safe representation can be rendered");
  }
  if (at(envelope, "/source/protocol") != "brisvane-quick-v1") {
    throw ValueError("only brisvane-quick-v1 envelopes can be rendered");
  }
  const auto errors = evidence::validate_envelope(envelope, schema);
  if (!errors.empty()) throw ValueError("invalid envelope: " + errors.front());
}

}  // namespace

// Replaces the five characters special in HTML text and quoted attributes, one byte at a time.
// Every other byte, including those of multi-byte UTF-8 sequences, is copied unchanged. The
// reserve covers the unchanged case; each replacement makes the output longer.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string render_quick_report(const Json& envelope, const jsonschema::Schema& schema) {
  // Must run first: a refused envelope throws before any HTML exists.
  check(envelope, schema);
  // A missing section resolves to the shared null, so later lookups on can_run, usable, target and
  // device stay valid and just show dashes.
  const Json& cls = at(envelope, "/classification");
  const Json& can_run = member(cls, "canRun");
  const Json& usable = member(cls, "usable");
  const Json& target = at(envelope, "/plan/target");
  const Json& device = member(target, "device");

  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Quick result (dev)</title>\n<style>" +
      std::string(kStyle) + "</style>\n</head>\n<body>\n";
  html += "<h1>Quick result <small>(developer preview, not a product page)</small></h1>\n";
  // The banner comes before the verdicts, so the evidence level and host state are read first.
  html += "<div class=\"banner\"><p>One local run: evidence level <b>" +
          v(at(envelope, "/evidenceQualification/evidenceLevel")) + "</b>, host state <b>" +
          v(at(envelope, "/evidenceQualification/hostState")) + "</b>.</p>\n" +
          "<p>Not reviewed or verified by Brisvane Vesk; trust is assigned by the receiving service, not by this "
          "file.</p>\n<p>The measurements describe this run only and are not a scientific conclusion.</p></div>\n";
  // RECOMMENDED is never computed here; it always shows the fixed not-evaluated text in the
  // unknown colour.
  html += "<p class=\"verdicts\">CAN RUN " + badge(member(can_run, "verdict")) + " USABLE " +
          badge(member(usable, "verdict")) + " RECOMMENDED <span class=\"badge unknown\">not evaluated</span></p>\n";
  // The pointers here are resolved relative to the classification object, not the whole envelope.
  html += "<p><small>Classifier " + v(at(cls, "/policy/id")) + " (" + code(at(cls, "/policy/sha256")) +
          "). YES only when every critical criterion passes; UNKNOWN never counts as a pass. There is no "
          "score.</small></p>\n";

  // A null failure reads none recorded. An object shows its message, or the dash when it has none.
  const Json& failure = at(envelope, "/outcome/failure");
  html += "<h2>Outcome</h2>\n" +
          table(row("State", v(at(envelope, "/outcome/state"))) +
                row("Runner status", v(at(envelope, "/outcome/sourceStatus"))) +
                row("Failure", failure.is_null() ? "none recorded" : v(member(failure, "message"))));

  html += "<h2>CAN RUN (" + v(member(can_run, "id")) + ")</h2>\n" + criteria_table(can_run);
  html += "<h2>USABLE (" + v(member(usable, "id")) + ")</h2>\n" + criteria_table(usable);
  // Placed after USABLE because its ids come from the usable block.
  html += not_measured_line(usable);

  html += "<h2>Measurements</h2>\n" +
          table(row("Prompt processing", throughput(at(envelope, "/measurements/promptTokensPerSecond"))) +
                row("Generation", throughput(at(envelope, "/measurements/generationTokensPerSecond"))) +
                row("Power", throughput(at(envelope, "/measurements/power"))) +
                row("Temperature", throughput(at(envelope, "/measurements/temperature"))));

  // Shows id and name only when the plan target holds a device object; otherwise a single dash.
  const std::string planned_device =
      device.is_object() ? v(member(device, "deviceId")) + " " + v(member(device, "name")) : kDash;
  html += "<h2>What ran</h2>\n" +
          table(row("Model", v(at(envelope, "/model/id"))) + row("Model SHA-256", code(at(envelope, "/model/sha256"))) +
                row("Runtime", v(at(envelope, "/artifacts/runtime/artifact/artifactId"))) +
                row("Backend used", v(at(envelope, "/execution/backendUsed"))) +
                row("Planned device", planned_device) + row("Plan target", v(member(target, "id"))) +
                row("Plan id", code(at(envelope, "/plan/planId"))));
  html += devices_list(at(envelope, "/hardware/runtimeDevices"));
  html += reasons_list(at(envelope, "/plan/reasons"));

  // Header row first, then one row per listed sealed file. A non-array files value leaves only the
  // header.
  std::string files = "<tr><th>Sealed file</th><th>SHA-256</th><th>Bytes</th></tr>\n";
  const Json& listed = at(envelope, "/source/files");
  if (listed.is_array()) {
    for (const Json& f : listed) {
      files += "<tr><td>" + v(member(f, "name")) + "</td><td>" + code(member(f, "sha256")) + "</td><td>" +
               v(member(f, "sizeBytes")) + "</td></tr>\n";
    }
  }
  // The privacy row lists only the names of removed fields, never their values.
  html += "<h2>Evidence</h2>\n" +
          table(row("Envelope", v(at(envelope, "/envelope/version")) + " (" +
                                    v(at(envelope, "/envelope/representation")) + ")") +
                row("Protocol", v(at(envelope, "/source/protocol"))) + row("Run id", v(at(envelope, "/source/runId"))) +
                row("Seal", v(at(envelope, "/source/seal/status"))) +
                row("Removed for privacy", joined_or_none(at(envelope, "/privacy/removedFields")))) +
          table(files);
  html += "</body>\n</html>\n";
  return html;
}

// Loads the envelope schema on every call; any error from reading it is thrown before rendering
// starts.
std::string render_quick_report(const Json& envelope) {
  return render_quick_report(envelope, evidence::load_envelope_schema());
}

}  // namespace brisvane::report
