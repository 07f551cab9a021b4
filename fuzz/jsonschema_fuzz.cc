// Arbitrary bytes as a schema and an instance: the input is split at its
// first NUL byte. Neither compiling nor validating may crash or hang,
// whatever the two documents are.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "brisvane_bench/jsonschema/validator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t nul = input.find('\0');
  std::string_view schema_text = input.substr(0, nul);
  std::string_view instance_text = nul == std::string_view::npos ? std::string_view("null") : input.substr(nul + 1);
  brisvane::Json schema_doc, instance;
  try {
    schema_doc = brisvane::parse_json(schema_text);
    instance = brisvane::parse_json(instance_text);
  } catch (const brisvane::ValueError&) {
    return 0;
  }
  try {
    auto schema = brisvane::jsonschema::Schema::compile(schema_doc);
    auto errors = schema.validate(instance);
    if (errors.empty() != schema.is_valid(instance)) __builtin_trap();
    for (const auto& e : brisvane::jsonschema::sorted(std::move(errors))) {
      (void)brisvane::jsonschema::format_with_root(e);
    }
  } catch (const brisvane::jsonschema::SchemaError&) {
  }
  return 0;
}
