/*
 * Builds the upload-safe envelope and checks it. to_upload_safe copies a local envelope through
 * AllowlistFilter and scrubs the kept free-text fields. It then rebuilds the trace for the
 * pointers that survived, records what was removed and scrubbed under "privacy", and runs scan
 * over the result. scan walks every node once, testing member names against FORBIDDEN_KEYS and
 * strings against the regex rules and this machine's identifiers. All pointer patterns are split
 * into tokens and matched token by token.
 */
#include "brisvane_bench/evidence/privacy.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "brisvane_bench/core/inet.h"
#include "brisvane_bench/core/platform.h"
#include "brisvane_bench/evidence/regex.h"
#include "brisvane_bench/evidence/scrub.h"
#include "brisvane_bench/evidence/trace.h"

namespace brisvane::evidence {

// No pattern names "/trace" or "/privacy", so the filter drops both and to_upload_safe writes them
// afresh; a path not covered here is left out of the upload.
const std::vector<std::string> UPLOAD_ALLOWLIST = {
    "/envelope/**",
    "/source/protocol", "/source/schemaVersion", "/source/runId", "/source/adapter/**",
    "/source/files/*/name", "/source/files/*/sha256", "/source/files/*/sizeBytes",
    "/source/externalFiles/*/name", "/source/externalFiles/*/sha256", "/source/seal/**",
    "/source/reviews/status", "/source/reviews/registry", "/source/reviews/applied/*/validity",
    "/source/reviews/applied/*/reason", "/source/reviews/applied/*/timestamp",
    "/source/reviews/applied/*/index",
    "/run/**", "/outcome/state", "/outcome/sourceStatus", "/outcome/failure/**", "/outcome/reason",
    "/outcome/failures/**", "/evidenceQualification/**",
    "/host/os", "/host/osVersion", "/host/kernel", "/host/arch",
    "/hardware/cpu/**", "/hardware/memory/**", "/hardware/runtimeDevices/**",
    "/hardware/accelerators/*/manufacturer", "/hardware/accelerators/*/model",
    "/hardware/accelerators/*/deviceId", "/hardware/accelerators/*/memoryArchitecture",
    "/hardware/accelerators/*/dedicatedVramBytes", "/hardware/accelerators/*/unifiedMemoryBytes",
    "/hardware/accelerators/*/driver", "/hardware/accelerators/*/backend",
    "/software/runtime/name", "/software/runtime/version", "/software/runtime/commit",
    "/software/runtime/buildNumber", "/software/runtime/backends", "/software/runtime/binarySha256",
    "/software/drivers/**",
    "/execution/engine", "/execution/engineVersion", "/execution/deviceUsed", "/execution/backendUsed",
    "/execution/exitCode", "/execution/platformAdapter", "/execution/platformBackend",
    "/execution/argvFlags/**",
    "/model/id", "/model/sha256", "/model/sizeBytes", "/model/quantization", "/model/ggufFileType",
    "/model/declaredType", "/model/parameterCount", "/model/sourceProvenance/**",
    "/workload/**", "/measurements/**", "/limitations/**", "/provenance/producer",
    "/provenance/producerCommit", "/plan/**", "/artifacts/**", "/classification/**",
};

const std::vector<std::string> SCRUBBED_FIELDS = {
    "/outcome/failure/message", "/outcome/reason", "/outcome/failures/*", "/limitations/*",
    "/source/reviews/applied/*/reason",
    // The classification's copy of the outcome's failure message.
    "/classification/*/criteria/*/evidence/artifactFailure/message",
};

// Checked against the last token of every path in the finished envelope, so a key is reported even
// where the allowlist kept it.
const std::set<std::string> FORBIDDEN_KEYS = {
    "argv",     "path",       "user",      "uuid",       "email",      "serial",     "command",
    "host_id",  "locator",    "filename",  "hostName",   "hostname",   "reviewer",   "userName",
    "username", "ipAddress",  "veskGpuId", "machineId",  "binaryPath", "veskHostId", "macAddress",
    "stderrPath", "stdoutPath", "binary_path", "serialNumber",
};

// Only nodes strictly below these paths are exempt; the payload's own member name is still
// checked.
const std::vector<std::string> OPAQUE_PAYLOADS = {"/measurements/trials/*/quality", "/artifacts"};

namespace {

using Tokens = std::vector<std::string>;

Tokens pattern_tokens(const std::string& pattern) { return split_pointer(pattern); }

bool token_matches(const std::string& pattern, const std::string& token) {
  // Array indices are tokens too, so "*" also matches any element index.
  return pattern == "*" || pattern == token;
}

// Same number of tokens, "*" matching any one.
bool matches_exactly(const Tokens& p, const Tokens& node) {
  if (p.size() != node.size()) return false;
  for (size_t i = 0; i < p.size(); ++i) {
    if (!token_matches(p[i], node[i])) return false;
  }
  return true;
}

// ---- Allowlist filter ----

enum class Verdict { kKeep, kAncestor, kNoMatch };

// Steps the pattern along the node's path. A "**" keeps at once, a path that runs out first is an
// ancestor of what the pattern names, and a pattern that runs out first keeps the node. For
// pattern /host/os, node /host is an ancestor, /host/os and /host/os/x are kept, and /host/arch
// does not match.
Verdict verdict(const Tokens& pattern, const Tokens& node) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "**") return Verdict::kKeep;
    if (i >= node.size()) return Verdict::kAncestor;
    if (!token_matches(pattern[i], node[i])) return Verdict::kNoMatch;
  }
  return Verdict::kKeep;
}

class AllowlistFilter {
 public:
  AllowlistFilter() {
    for (const auto& p : UPLOAD_ALLOWLIST) patterns_.push_back(pattern_tokens(p));
  }

  // The kept part of |node|, or nullopt when nothing of it is kept.
  std::optional<Json> filter(const Json& node, Tokens& path) {
    // The first pattern that keeps the node wins; otherwise the node is entered only if some
    // pattern names something below it.
    bool ancestor = false;
    for (const auto& p : patterns_) {
      const Verdict v = verdict(p, path);
      if (v == Verdict::kKeep) return node;
      ancestor = ancestor || v == Verdict::kAncestor;
    }
    // A node no pattern reaches is dropped whole and recorded by its own pointer alone, so nothing
    // below it appears in removed.
    if (!ancestor) {
      removed.push_back(join_pointer(path));
      return std::nullopt;
    }
    if (node.is_object() || node.is_array()) return filter_children(node, path);
    // A scalar standing where the allowlist expects deeper structure is dropped, except the
    // UNKNOWN marker string, which passes unchanged.
    if (node.is_string() && node.get_ref<const std::string&>() == UNKNOWN) return node;
    removed.push_back(join_pointer(path));
    return std::nullopt;
  }

  // Pointers of every dropped node in document order, including those under /trace, which
  // to_upload_safe later leaves out of the privacy record.
  std::vector<std::string> removed;

 private:
  std::optional<Json> filter_children(const Json& node, Tokens& path) {
    // The copy has the same kind as the original. Object members keep their keys, but kept array
    // elements are packed, so an index in the copy can differ from the local envelope's.
    Json out = node.is_object() ? Json::object() : Json::array();
    if (node.is_object()) {
      for (const auto& item : node.items()) {
        path.push_back(item.key());
        if (auto kept = filter(item.value(), path)) out[item.key()] = std::move(*kept);
        path.pop_back();
      }
    } else {
      for (size_t i = 0; i < node.size(); ++i) {
        path.push_back(std::to_string(i));
        if (auto kept = filter(node[i], path)) out.push_back(std::move(*kept));
        path.pop_back();
      }
    }
    // A container left empty only because all its children were dropped is dropped too, while one
    // that was empty to begin with is kept.
    if (out.empty() && !node.empty()) return std::nullopt;
    return out;
  }

  std::vector<Tokens> patterns_;
};

// ---- Walking ----

// Visits |node| and everything below it in document order (node first).
template <typename Visit>
void walk(Json& node, Tokens& path, const Visit& visit) {
  visit(node, path);
  if (node.is_object()) {
    for (auto& item : node.items()) {
      path.push_back(item.key());
      walk(item.value(), path, visit);
      path.pop_back();
    }
  } else if (node.is_array()) {
    for (size_t i = 0; i < node.size(); ++i) {
      path.push_back(std::to_string(i));
      walk(node[i], path, visit);
      path.pop_back();
    }
  }
}

template <typename Visit>
void walk(const Json& node, Tokens& path, const Visit& visit) {
  // The const overload reuses the mutable walk; the wrapper passes the visitor only a const
  // reference, so no node is changed through it.
  walk(const_cast<Json&>(node), path, [&](Json& n, const Tokens& p) { visit(static_cast<const Json&>(n), p); });
}

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

// ---- Scan ----

namespace {

struct Rule {
  const char* id;
  std::unique_ptr<Regex> pattern;
};

const std::vector<Rule>& string_rules() {
  // Built once on first use, initialized only once even when several threads reach it first, and
  // left allocated for the life of the process.
  static const std::vector<Rule>* rules = [] {
    auto* r = new std::vector<Rule>();
    auto add = [&](const char* id, const std::string& pattern, bool caseless = false) {
      r->push_back({id, std::make_unique<Regex>(pattern, caseless)});
    };
    add("posix-path", POSIX_PATH_PATTERN);
    add("windows-path", WINDOWS_PATH_PATTERN);
    add("unc-path", UNC_PATH_PATTERN);
    add("home-path", HOME_PATH_PATTERN);
    add("secret-assignment",
        R"(\b(?:api[_-]?key|secret|password|passwd|access[_-]?token|auth[_-]?token|bearer)\b\s*[:=])", true);
    add("secret-token",
        R"(\b(?:sk-[A-Za-z0-9_-]{16,}|ghp_[A-Za-z0-9]{20,}|gh[ousr]_[A-Za-z0-9]{20,})"
        R"(|AKIA[A-Z0-9]{16}|xox[abprs]-[A-Za-z0-9-]{10,}|hf_[A-Za-z0-9]{20,})\b)");
    add("private-key", R"(-----BEGIN (?:[A-Z]+ )*PRIVATE KEY-----)");
    add("bearer-header", R"(\bauthorization\s*:\s*\S)", true);
    add("mac-address", R"(\b[0-9A-Fa-f]{2}(?:[:-][0-9A-Fa-f]{2}){5}\b)");
    // The look-arounds reject runs that continue with digits or dots, so "1.2.3.4.5" is no
    // candidate; the four captured groups are checked as octets in matches_rule.
    add("ipv4-address", R"((?<![0-9.])([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})\.([0-9]{1,3})(?![0-9.]))");
    // Candidates: whole runs of hex digits, colons and dots holding at least
    // two colons; each is then confirmed by the system's IPv6 parser, so
    // "2001:db8::1" is caught and "std::bad_alloc" or a clock time is not.
    add("ipv6-address", R"((?<![\w:.])[0-9a-f.]*:[0-9a-f.:]*:[0-9a-f.:]*(?![\w:]))", true);
    add("uuid", R"(\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)", true);
    add("email", R"(\b[\w.+-]+@[\w-]+\.[\w.-]+\b)");
    return r;
  }();
  return *rules;
}

bool valid_octet(std::string_view group) {
  // Leading zeros and values above 255 reject a group: "10" and "0" pass, "01" and "256" do not. A
  // group has at most three digits, so the sum cannot overflow.
  if (group.size() > 1 && group[0] == '0') return false;
  int value = 0;
  for (char c : group) value = value * 10 + (c - '0');
  return value <= 255;
}

bool ipv6_candidate(std::string_view candidate) {
  while (!candidate.empty() && candidate.back() == '.') candidate.remove_suffix(1);  // a closing full stop
  // The candidate, less any trailing dots, must parse as an IPv6 address, so a sentence-ending
  // "fe80::1." still counts.
  return is_ipv6_text(candidate);
}

// Two rules need more than a regex hit: an IPv6 candidate must parse as an address, and an IPv4
// candidate must have four valid octets. Every other rule reports on its first match, and each
// rule reports at most once per string.
bool matches_rule(const Rule& rule, const std::string& text) {
  if (std::string_view(rule.id) == "ipv6-address") {
    for (const auto& m : rule.pattern->find_all(text)) {
      if (ipv6_candidate(std::string_view(text).substr(m.begin, m.end - m.begin))) return true;
    }
    return false;
  }
  if (std::string_view(rule.id) != "ipv4-address") return rule.pattern->search(text);
  for (const auto& m : rule.pattern->find_all(text)) {
    bool valid = true;
    for (const auto& [begin, end] : m.groups) valid = valid && valid_octet(std::string_view(text).substr(begin, end - begin));
    if (valid) return true;
  }
  return false;
}

// Every ASCII character that is not a letter or digit gets a backslash, which PCRE2 reads as a
// literal, so "my.host" becomes "my\.host"; bytes of non-ASCII characters pass unchanged.
std::string escape_literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80 && !std::isalnum(u)) out += '\\';
    out += c;
  }
  return out;
}

Json finding(const std::string& rule, const std::string& field) {
  return Json::object({{"rule", rule}, {"field", field.empty() ? "<root>" : field}});
}

std::vector<Tokens> split_all(const std::vector<std::string>& patterns) {
  std::vector<Tokens> out;
  for (const auto& p : patterns) out.push_back(pattern_tokens(p));
  return out;
}

// True only when the path is longer than a payload pattern and starts with it: /artifacts/0/path
// is inside /artifacts, but /artifacts itself is not.
bool inside_opaque(const Tokens& node) {
  static const std::vector<Tokens> payloads = split_all(OPAQUE_PAYLOADS);
  for (const auto& p : payloads) {
    if (node.size() <= p.size()) continue;
    bool match = true;
    for (size_t i = 0; i < p.size() && match; ++i) match = token_matches(p[i], node[i]);
    if (match) return true;
  }
  return false;
}

}  // namespace

Findings scan(const Json& envelope, const std::optional<std::vector<std::string>>& known_identifiers) {
  const std::vector<std::string> identifiers = known_identifiers ? *known_identifiers : default_known_identifiers();
  std::vector<std::unique_ptr<Regex>> known;
  for (const auto& id : identifiers) {
    // An empty identifier is skipped, since its pattern would match at every position.
    if (id.empty()) continue;
    // Alphanumeric look-arounds stop partial hits, so "box" matches in "on box-1" but not in
    // "boxes"; case is ignored.
    known.push_back(std::make_unique<Regex>(
        "(?<![A-Za-z0-9])" + escape_literal(valid_utf8(id)) + "(?![A-Za-z0-9])", true));
  }
  Findings findings = Json::array();
  Tokens path;
  walk(envelope, path, [&](const Json& node, const Tokens& tokens) {
    const std::string pointer = join_pointer(tokens);
    // Member names are checked for every node, strings or not; array index tokens are digits and
    // never equal a forbidden key.
    if (!tokens.empty() && FORBIDDEN_KEYS.count(tokens.back()) && !inside_opaque(tokens)) {
      findings.push_back(finding("forbidden-key:" + tokens.back(), pointer));
    }
    if (!node.is_string()) return;
    // These strings are pointers naming removed or scrubbed places, and the trace entries' field
    // and from strings are skipped in the same way, so none of them is run through the rules.
    if (starts_with(pointer, "/privacy/removedFields/") || starts_with(pointer, "/privacy/scrubbedFields/")) return;
    if (starts_with(pointer, "/trace/") && (ends_with(pointer, "/field") || ends_with(pointer, "/from"))) return;
    // Invalid UTF-8 is repaired before matching, because the regex search skips its own UTF check.
    const std::string text = valid_utf8(node.get_ref<const std::string&>());
    for (const auto& rule : string_rules()) {
      if (matches_rule(rule, text)) findings.push_back(finding(rule.id, pointer));
    }
    for (const auto& id : known) {
      if (id->search(text)) findings.push_back(finding("known-identifier", pointer));
    }
  });
  return findings;
}

std::vector<std::string> default_known_identifiers() {
  std::vector<std::string> ids;
  auto keep = [&](const std::string& id) {
    if (id.size() >= 3) ids.push_back(id);
  };
  keep(platform::user_name());
  // For host "box.lab.example" this keeps both the full name and its first label "box"; an empty
  // host name adds nothing.
  if (const std::string host = platform::host_name(); !host.empty()) {
    keep(host);
    keep(host.substr(0, host.find('.')));
  }
  return ids;
}

std::string privacy_message(const Findings& findings) {
  std::string summary;
  for (size_t i = 0; i < findings.size() && i < 5; ++i) {
    if (i) summary += "; ";
    summary += findings[i].value("rule", "") + " at " + findings[i].value("field", "");
  }
  return "Upload-safe check failed (" + std::to_string(findings.size()) + " finding(s)): " + summary;
}

// ---- Building ----

namespace {

bool scrubbed_field(const Tokens& path) {
  static const std::vector<Tokens> fields = split_all(SCRUBBED_FIELDS);
  return std::any_of(fields.begin(), fields.end(), [&](const Tokens& p) { return matches_exactly(p, path); });
}

// Scrubs the kept free text in place; returns the pointers it changed.
std::vector<std::string> scrub_kept_text(Json& envelope) {
  // Only strings whose scrub made at least one replacement are rewritten and recorded, so
  // scrubbedFields lists actual changes.
  std::vector<std::string> scrubbed;
  Tokens path;
  walk(envelope, path, [&](Json& node, const Tokens& tokens) {
    if (!node.is_string() || !scrubbed_field(tokens)) return;
    ScrubResult result = scrub_text(node.get_ref<const std::string&>());
    if (result.replacements == 0) return;
    node = std::move(result.text);
    scrubbed.push_back(join_pointer(tokens));
  });
  return scrubbed;
}

bool touches_scrubbed(const std::string& field, const std::vector<std::string>& scrubbed) {
  return std::any_of(scrubbed.begin(), scrubbed.end(), [&](const std::string& s) {
    // A trace field counts when it equals a scrubbed pointer, lies below one or contains one: with
    // "/limitations/0" scrubbed, "/limitations/0", "/limitations/0/x" and "/limitations" all
    // count.
    return field == s || starts_with(field, s + "/") || starts_with(s, field + "/");
  });
}

Json carry_trace(const Json& local, const Json& filtered, const std::vector<std::string>& scrubbed) {
  // The pointers of every node still in the upload's body, leaving out the members named in
  // METADATA_KEYS.
  std::set<std::string> body_pointers;
  for (const auto& item : filtered.items()) {
    if (METADATA_KEYS.count(item.key())) continue;
    Tokens path{item.key()};
    walk(item.value(), path, [&](const Json&, const Tokens& tokens) { body_pointers.insert(join_pointer(tokens)); });
  }
  Json trace = Json::array();
  const Json empty = Json::array();
  const Json& entries = local.contains("trace") && local["trace"].is_array() ? local["trace"] : empty;
  for (const auto& entry : entries) {
    if (!entry.is_object() || !entry.contains("field") || !entry["field"].is_string()) continue;
    const std::string& field = entry["field"].get_ref<const std::string&>();
    // An entry survives only when the node it names survived the filter.
    if (!body_pointers.count(field)) continue;
    Json kept = entry;
    // Entries touching scrubbed text get "scrub:" in front of their transform, so transform "t"
    // becomes "scrub:t"; an entry without a string transform is kept unmarked.
    if (touches_scrubbed(field, scrubbed) && kept.contains("transform") && kept["transform"].is_string()) {
      kept["transform"] = "scrub:" + kept["transform"].get<std::string>();
    }
    trace.push_back(std::move(kept));
  }
  return trace;
}

}  // namespace

Json to_upload_safe(const Json& envelope, const std::optional<std::vector<std::string>>& known_identifiers) {
  // Only a local envelope is accepted; a missing representation counts as not local.
  const Json* representation = find_pointer(envelope, "/envelope/representation");
  if (!representation || *representation != "local") {
    throw ValueError("to_upload_safe expects a local envelope");
  }
  AllowlistFilter filter;
  Tokens root;
  Json safe = filter.filter(envelope, root).value_or(Json::object());
  // Scrubbing runs before the trace is rebuilt, since carry_trace marks entries by the scrubbed
  // pointers.
  const std::vector<std::string> scrubbed = scrub_kept_text(safe);
  safe["trace"] = carry_trace(envelope, safe, scrubbed);
  safe["envelope"]["representation"] = "upload-safe";

  Json removed = Json::array();
  for (const auto& pointer : filter.removed) {
    // Trace pointers are left out of removedFields, as the trace is rebuilt rather than filtered.
    if (!starts_with(pointer, "/trace")) removed.push_back(pointer);
  }
  Json privacy = Json::object();
  privacy["policy"] = PRIVACY_POLICY;
  privacy["removedFields"] = std::move(removed);
  privacy["scrubbedFields"] = scrubbed;
  safe["privacy"] = std::move(privacy);

  // The scan covers the finished envelope, privacy and trace included, so whatever the earlier
  // steps let through is still checked before the envelope is returned.
  Findings findings = scan(safe, known_identifiers);
  if (!findings.empty()) {
    const std::string message = privacy_message(findings);
    throw PrivacyError(message, std::move(findings));
  }
  return safe;
}

}  // namespace brisvane::evidence
