// The compiled form of a schema (internal to the validator): one Node per
// subschema, references already resolved to Nodes, patterns compiled.
#ifndef BRISVANE_JSONSCHEMA_COMPILED_H_
#define BRISVANE_JSONSCHEMA_COMPILED_H_

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "brisvane_bench/jsonschema/ecma_regex.h"
#include "brisvane_bench/jsonschema/validator.h"

namespace brisvane::jsonschema {

struct Node;

// A schema resource: a document root or a subschema with its own "$id". The
// dynamic scope of an evaluation is a stack of these.
struct Resource {
  std::string uri;
  std::map<std::string, const Json*> dynamic_anchor_json;
  std::map<std::string, const Node*> dynamic_anchors;
};

// Bits of Node::types.
enum TypeBit : unsigned {
  kNull = 1, kBoolean = 2, kObject = 4, kArray = 8, kNumber = 16, kString = 32, kInteger = 64,
};

struct Node {
  const Json* json = nullptr;  // the schema text (for messages)
  const Resource* resource = nullptr;
  bool is_boolean = false;
  bool boolean_value = true;

  // Core.
  const Node* ref = nullptr;
  const Node* dynamic_ref = nullptr;
  std::string dynamic_anchor;  // set when "$dynamicRef" may rebind through the scope

  // Applicators.
  std::vector<const Node*> all_of, any_of, one_of;
  const Node* not_schema = nullptr;
  const Node* if_schema = nullptr;
  const Node* then_schema = nullptr;
  const Node* else_schema = nullptr;
  std::vector<std::pair<std::string, const Node*>> dependent_schemas;
  std::vector<const Node*> prefix_items;
  const Node* items = nullptr;
  const Node* contains = nullptr;
  std::vector<std::pair<std::string, const Node*>> properties;  // schema order
  std::unordered_map<std::string, const Node*> property_index;
  std::vector<std::pair<const EcmaRegex*, const Node*>> pattern_properties;
  const Node* additional_properties = nullptr;
  const Node* property_names = nullptr;
  const Node* unevaluated_items = nullptr;
  const Node* unevaluated_properties = nullptr;

  // Validation.
  unsigned types = 0;  // 0: no "type" keyword
  const Json* enum_values = nullptr;
  const Json* const_value = nullptr;
  const Json* multiple_of = nullptr;
  const Json* maximum = nullptr;
  const Json* exclusive_maximum = nullptr;
  const Json* minimum = nullptr;
  const Json* exclusive_minimum = nullptr;
  std::optional<uint64_t> max_length, min_length, max_items, min_items;
  std::optional<uint64_t> max_contains, min_contains, max_properties, min_properties;
  const EcmaRegex* pattern = nullptr;
  bool unique_items = false;
  std::vector<std::string> required;
  std::vector<std::pair<std::string, std::vector<std::string>>> dependent_required;

  // Whether any keyword needs the annotations of the in-place applicators.
  bool needs_annotations() const { return unevaluated_items || unevaluated_properties; }
};

struct CompiledSchema {
  std::deque<Json> documents;
  std::deque<Resource> resources;
  std::deque<Node> nodes;
  std::map<std::string, std::unique_ptr<EcmaRegex>> regexes;
  const Node* root = nullptr;
};

// Builds |impl| from |document|. Throws SchemaError.
void compile_schema(const Json& document, const Registry& registry, CompiledSchema* impl);

// Validates |instance|; collects errors when |errors| is not null.
bool evaluate(const CompiledSchema& impl, const Json& instance, std::vector<ValidationError>* errors);

// Limits that keep hostile input from exhausting the stack.
constexpr size_t kMaxSchemaNesting = 512;
constexpr size_t kMaxInstanceNesting = 512;
constexpr size_t kMaxEvaluationDepth = 512;

}  // namespace brisvane::jsonschema

#endif  // BRISVANE_JSONSCHEMA_COMPILED_H_
