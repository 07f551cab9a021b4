// The built-in draft 2020-12 meta-schemas (internal to the validator).
#ifndef BRISVANE_JSONSCHEMA_METASCHEMAS_H_
#define BRISVANE_JSONSCHEMA_METASCHEMAS_H_

#include <vector>

namespace brisvane::jsonschema {

struct MetaSchemaText {
  const char* uri;
  const char* text;
};

// The dialect's meta-schema and its seven vocabulary meta-schemas.
const std::vector<MetaSchemaText>& builtin_metaschemas();

}  // namespace brisvane::jsonschema

#endif  // BRISVANE_JSONSCHEMA_METASCHEMAS_H_
