/*
 * Puts the compiled form of a schema behind Schema. compile builds a CompiledSchema once through
 * compile_schema. validate and is_valid both run evaluate over it: validate collects every error,
 * while is_valid passes no error list. The free functions only render or order the ValidationError
 * values that validate returns.
 */
#include "brisvane_bench/jsonschema/validator.h"

#include <algorithm>

#include "brisvane_bench/jsonschema/compiled.h"

namespace brisvane::jsonschema {

struct Schema::Impl {
  CompiledSchema compiled;
};

Schema::Schema(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Schema::Schema(Schema&&) noexcept = default;
Schema& Schema::operator=(Schema&&) noexcept = default;
Schema::~Schema() = default;

Schema Schema::compile(const Json& document, const Registry& registry) {
  auto impl = std::make_unique<Impl>();
  try {
    // A SchemaError passes through unchanged; a JsonError is rethrown as a SchemaError with an
    // "Invalid schema: " prefix, so callers handle one error type.
    compile_schema(document, registry, &impl->compiled);
  } catch (const SchemaError&) {
    throw;
  } catch (const JsonError& e) {  // a built-in document that failed to parse
    throw SchemaError(std::string("Invalid schema: ") + e.what());
  }
  return Schema(std::move(impl));
}

std::vector<ValidationError> Schema::validate(const Json& instance) const {
  std::vector<ValidationError> errors;
  evaluate(impl_->compiled, instance, &errors);
  return errors;
}

bool Schema::is_valid(const Json& instance) const { return evaluate(impl_->compiled, instance, nullptr); }

std::string format_path(const ValidationError& error) {
  std::string out;
  for (size_t i = 0; i < error.instance_path.size(); ++i) {
    const Json& token = error.instance_path[i];
    if (i > 0) out += "/";
    // String tokens are member names and appear as written; any other token is printed as an
    // unsigned index. Example: path ["items", 3, "id"] formats as "items/3/id".
    out += token.is_string() ? token.get<std::string>() : std::to_string(token.get<uint64_t>());
  }
  return out;
}

std::string format_with_root(const ValidationError& error) {
  std::string path = format_path(error);
  return (error.instance_path.empty() ? std::string("<root>") : path) + ": " + error.message;
}

std::vector<ValidationError> sorted(std::vector<ValidationError> errors) {
  // stable_sort keeps errors with identical reports in the order evaluate produced them.
  std::stable_sort(errors.begin(), errors.end(),
                   [](const ValidationError& a, const ValidationError& b) { return a.report < b.report; });
  return errors;
}

}  // namespace brisvane::jsonschema
