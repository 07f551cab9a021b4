/*
 * Loads the result schema from the data root, compiles it and validates a record against it,
 * returning one formatted message per violation in the validator's sorted order.
 */
#include "brisvane_bench/output/result_validation.h"

#include "brisvane_bench/core/data_root.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/jsonschema/validator.h"

namespace brisvane {

Json load_schema(const std::filesystem::path& data_root) {
  return parse_json(read_file(data_root / "schema" / "result.schema.json"));
}

Json load_schema() { return load_schema(data_root()); }

std::vector<std::string> validate_result(const Json& result, const std::filesystem::path& data_root) {
  // Nothing is cached: each call reads, parses and compiles the schema afresh.
  jsonschema::Schema schema = jsonschema::Schema::compile(load_schema(data_root));
  std::vector<std::string> messages;
  for (const jsonschema::ValidationError& e : jsonschema::sorted(schema.validate(result))) {
    messages.push_back(jsonschema::format_with_root(e));
  }
  return messages;
}

std::vector<std::string> validate_result(const Json& result) {
  return validate_result(result, data_root());
}

}  // namespace brisvane
