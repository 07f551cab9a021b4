// The upload-safe representation and the privacy scan.
//
// Two guards that share no logic: to_upload_safe() builds the upload-safe
// envelope by allowlist (copying only what UPLOAD_ALLOWLIST names and
// scrubbing paths in the few kept free-text fields), and scan() inspects
// every member name and string of a finished envelope for identity keys,
// paths, secrets, addresses and this machine's names. Only an envelope that
// scans clean is ever returned.
#ifndef BRISVANE_EVIDENCE_PRIVACY_H_
#define BRISVANE_EVIDENCE_PRIVACY_H_

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/core/json.h"

namespace brisvane::evidence {

inline constexpr const char* PRIVACY_POLICY = "allowlist-v1";

// JSON Pointer patterns of what may leave the machine: "*" matches any one
// token; a final "**" keeps the node and everything below; a pattern
// without "**" keeps the node it names and everything below it.
extern const std::vector<std::string> UPLOAD_ALLOWLIST;
// String fields that pass through the path scrubber (exact token count).
extern const std::vector<std::string> SCRUBBED_FIELDS;
// Member names that may not occur anywhere in an upload (case-sensitive).
extern const std::set<std::string> FORBIDDEN_KEYS;
// Recorded payloads whose inner member names are exempt from FORBIDDEN_KEYS.
extern const std::vector<std::string> OPAQUE_PAYLOADS;

// A finding: {"rule": <rule id>, "field": <JSON Pointer or "<root>">}.
using Findings = Json;  // an array

// Every finding for |envelope|, in the order found (empty means clean).
// |known_identifiers| defaults to default_known_identifiers(); an explicit
// empty list scans without machine identifiers. Thread-safe.
Findings scan(const Json& envelope, const std::optional<std::vector<std::string>>& known_identifiers = std::nullopt);

// This machine's login name, host name and the host name's first label,
// each kept only when at least 3 characters long; a lookup that fails is
// left out.
std::vector<std::string> default_known_identifiers();

// The upload-safe form of a local envelope; |envelope| is not changed.
// Throws ValueError "to_upload_safe expects a local envelope" for any other
// representation, and PrivacyError carrying every finding when the result
// does not scan clean.
Json to_upload_safe(const Json& envelope,
                    const std::optional<std::vector<std::string>>& known_identifiers = std::nullopt);

// "Upload-safe check failed (<n> finding(s)): <first five as rule at field>".
std::string privacy_message(const Findings& findings);

}  // namespace brisvane::evidence

#endif  // BRISVANE_EVIDENCE_PRIVACY_H_
