// URI-reference resolution and JSON Pointer fragments, as schema references
// need them (internal to the validator).
#ifndef BRISVANE_JSONSCHEMA_URI_H_
#define BRISVANE_JSONSCHEMA_URI_H_

#include <string>
#include <string_view>

#include "brisvane_bench/core/json.h"

namespace brisvane::jsonschema {

// Resolves |reference| against |base| (RFC 3986, section 5.2). An empty base
// is allowed: relative references then stay relative, consistently.
std::string resolve_uri(const std::string& base, const std::string& reference);

// Splits "a#b" into "a" and "b"; a missing fragment gives an empty one.
void split_fragment(const std::string& uri, std::string* without, std::string* fragment);

// Decodes %XX escapes; malformed escapes are kept as written.
std::string percent_decode(std::string_view text);

// Follows the JSON Pointer |pointer| ("" or "/a/0/b~1c") from |root|.
// Returns nullptr when a token does not exist or the pointer is malformed.
const Json* follow_pointer(const Json& root, std::string_view pointer);

// Appends one reference token to a JSON Pointer, escaping '~' and '/'.
void append_pointer_token(std::string* pointer, std::string_view token);

}  // namespace brisvane::jsonschema

#endif  // BRISVANE_JSONSCHEMA_URI_H_
