// Checking a methodology result against schema/result.schema.json, the one
// authority on the record's shape. Nothing here restates the schema.
#ifndef BRISVANE_OUTPUT_RESULT_VALIDATION_H_
#define BRISVANE_OUTPUT_RESULT_VALIDATION_H_

#include <filesystem>
#include <string>
#include <vector>

#include "brisvane_bench/core/json.h"

namespace brisvane {

// <data root>/schema/result.schema.json, read and parsed afresh on every
// call. Throws FileError when it cannot be read, JsonError when it is not
// JSON. The one-argument form uses data_root() (core/data_root.h), which
// throws std::runtime_error when there is none.
Json load_schema();
Json load_schema(const std::filesystem::path& data_root);

// The messages of every violation, empty when |result| conforms. Each is
// "<path>: <message>", the path being the failing location's keys and
// indexes joined by "/" ("<root>" for the document itself); sorted by the
// validator's full report of each violation. Throws as load_schema(), and
// jsonschema::SchemaError when the schema file is not a usable schema.
std::vector<std::string> validate_result(const Json& result);
std::vector<std::string> validate_result(const Json& result, const std::filesystem::path& data_root);

}  // namespace brisvane

#endif  // BRISVANE_OUTPUT_RESULT_VALIDATION_H_
