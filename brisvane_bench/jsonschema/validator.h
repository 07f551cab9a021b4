// A JSON Schema (draft 2020-12) validator over the project's JSON value.
//
// A Schema is compiled once (references resolved, patterns compiled) and can
// then validate any number of instances. It knows nothing of the records it
// checks, and it never reaches the network: remote references resolve only
// through the documents the caller registers.
#ifndef BRISVANE_JSONSCHEMA_VALIDATOR_H_
#define BRISVANE_JSONSCHEMA_VALIDATOR_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "brisvane_bench/core/json.h"

namespace brisvane::jsonschema {

// A schema that cannot be compiled: a reference that resolves nowhere, an
// invalid regular expression, a keyword of the wrong type.
class SchemaError : public ValueError {
 public:
  using ValueError::ValueError;
};

struct ValidationError {
  // Where in the instance: member names (strings) and array indexes
  // (integers), from the root down.
  std::vector<Json> instance_path;
  // The keyword location in the schema, as a JSON Pointer ("/properties/a/type").
  std::string schema_path;
  // One line, e.g. "'status' is a required property".
  std::string message;
  // A full textual report (message, instance path, schema path), used to sort
  // errors deterministically.
  std::string report;
};

// Documents a schema may reference by URI ("http://localhost:1234/x.json").
using Registry = std::map<std::string, Json>;

class Schema {
 public:
  // Compiles |document|. Throws SchemaError.
  static Schema compile(const Json& document, const Registry& registry = {});

  // Every error, not only the first, in a deterministic order.
  std::vector<ValidationError> validate(const Json& instance) const;
  bool is_valid(const Json& instance) const;

  Schema(Schema&&) noexcept;
  Schema& operator=(Schema&&) noexcept;
  ~Schema();

 private:
  struct Impl;
  explicit Schema(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// "<path>: <message>", the instance path's tokens joined by "/", "<root>"
// for the document itself.
std::string format_with_root(const ValidationError& error);

// The instance path's tokens joined by "/" (empty for the document itself).
std::string format_path(const ValidationError& error);

// Errors sorted by their report; the first of them, if any.
std::vector<ValidationError> sorted(std::vector<ValidationError> errors);

}  // namespace brisvane::jsonschema

#endif  // BRISVANE_JSONSCHEMA_VALIDATOR_H_
