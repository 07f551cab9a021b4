// Compilation: index every schema resource and anchor of the documents a
// schema can reach, then turn each reachable subschema into a Node. Nodes are
// built from a work list rather than by recursion, so reference cycles and
// long reference chains cost no stack.
#include <cmath>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "brisvane_bench/jsonschema/compiled.h"
#include "brisvane_bench/jsonschema/metaschemas.h"
#include "brisvane_bench/jsonschema/uri.h"
#include "brisvane_bench/jsonschema/values.h"

namespace brisvane::jsonschema {
namespace {

// Only this dialect is accepted without looking up a metaschema; a trailing empty fragment is
// stripped before comparing.
constexpr const char* kDialect = "https://json-schema.org/draft/2020-12/schema";
constexpr const char* kVocabPrefix = "https://json-schema.org/draft/2020-12/vocab/";

// Which keyword groups fill() compiles for a subschema; all are on unless a metaschema's
// $vocabulary says otherwise. References ($ref, $dynamicRef) are compiled regardless.
struct Vocabularies {
  bool applicator = true;
  bool unevaluated = true;
  bool validation = true;
};

// Context recorded for each indexed JSON value: |base| is the URI relative references resolve
// against, |resource| the schema resource enclosing it.
struct Location {
  std::string base;
  Resource* resource = nullptr;
  std::string pointer;  // within its document, for error messages
  Vocabularies vocab;
};

// Keywords whose value is one subschema, an array of them, or an object of them.
const char* const kSingle[] = {"items", "contains", "additionalProperties", "propertyNames", "if",
                               "then", "else", "not", "unevaluatedItems", "unevaluatedProperties"};
// index() walks each element, adding its position as a pointer token.
const char* const kArrays[] = {"prefixItems", "allOf", "anyOf", "oneOf"};
// index() walks each member, adding its name as a pointer token; $defs appear only here, so
// definitions are indexed but compiled only through run() or references.
const char* const kMaps[] = {"$defs", "properties", "patternProperties", "dependentSchemas"};

// Makes "uri#" and "uri" the same key.
std::string strip_empty_fragment(std::string uri) {
  if (!uri.empty() && uri.back() == '#') uri.pop_back();
  return uri;
}

// The root pointer is shown as "#", others as "#/a/b".
[[noreturn]] void fail(const std::string& pointer, const std::string& what) {
  throw SchemaError("Invalid schema at '" + (pointer.empty() ? std::string("#") : "#" + pointer) +
                    "': " + what);
}

// The key is escaped by append_pointer_token.
std::string keyword_pointer(const Location& loc, std::string_view key) {
  std::string p = loc.pointer;
  append_pointer_token(&p, key);
  return p;
}

class Compiler {
 public:
  // Nodes, documents and resources are referred to by address after emplace_back, which relies on
  // impl_'s containers keeping element addresses as they grow.
  Compiler(const Registry& registry, CompiledSchema* impl) : registry_(registry), impl_(impl) {}

  // The first stored document is the root. Every subschema seen while indexing it is compiled even
  // if nothing references it, so errors in unused definitions are still reported; drain() then
  // fills all queued nodes.
  void run(const Json& document) {
    std::vector<const Json*> own = add_document(document, "");
    impl_->root = node_for(&impl_->documents.front());
    for (const Json* j : own) node_for(j);  // unused $defs are checked too
    drain();
  }

 private:
  std::vector<const Json*> add_document(const Json& doc, const std::string& uri);
  void index(const Json& s, std::string base, Resource* res, const std::string& pointer,
             Vocabularies vocab, std::vector<const Json*>* seen);
  Vocabularies vocabularies(const Json& s, const Vocabularies& inherited, const std::string& pointer);
  const Json* lookup(const std::string& uri);
  const Json* resolve(const Json& from, const std::string& ref, const std::string& pointer,
                      std::string* dynamic_anchor);
  const Node* node_for(const Json* j);
  void drain();
  void fill(Node* node, const Json& s, const Location& loc);
  void fill_core(Node* node, const Json& s, const Location& loc);
  void fill_applicators(Node* node, const Json& s, const Location& loc);
  void fill_object_applicators(Node* node, const Json& s, const Location& loc);
  void fill_validation(Node* node, const Json& s, const Location& loc);
  void fill_limits(Node* node, const Json& s, const Location& loc);
  const Node* child(const Json& s, const char* key) { return node_for(&s.at(key)); }
  std::vector<const Node*> schema_array(const Json& s, const char* key, const Location& loc,
                                        bool allow_empty);
  std::vector<std::pair<std::string, const Node*>> schema_map(const Json& s, const char* key,
                                                              const Location& loc);
  const EcmaRegex* regex(const std::string& source, const std::string& pointer);

  const Registry& registry_;
  CompiledSchema* impl_;
  std::map<std::string, const Json*> uris_;  // resource URIs and "uri#anchor"
  std::set<std::string> dynamic_anchor_uris_;
  std::unordered_map<const Json*, Location> locations_;
  std::unordered_map<const Json*, Node*> compiled_;
  std::vector<std::pair<Node*, const Json*>> pending_;
  bool registry_indexed_ = false;
};

std::vector<const Json*> Compiler::add_document(const Json& doc, const std::string& uri) {
  // The depth limit is checked before storing, which bounds the recursion in index().
  if (nesting_depth(doc, kMaxSchemaNesting) > kMaxSchemaNesting) {
    throw SchemaError("Invalid schema: nested more than " + std::to_string(kMaxSchemaNesting) +
                      " levels deep");
  }
  // All recorded pointers refer into this stored copy, never into the caller's |doc|.
  const Json& stored = impl_->documents.emplace_back(doc);
  if (!uri.empty()) uris_[uri] = &stored;
  Resource* res = &impl_->resources.emplace_back();
  res->uri = uri;
  std::vector<const Json*> seen;
  // |seen| receives every JSON value first indexed by this call.
  index(stored, uri, res, "", Vocabularies{}, &seen);
  return seen;
}

void Compiler::index(const Json& s, std::string base, Resource* res, const std::string& pointer,
                     Vocabularies vocab, std::vector<const Json*>* seen) {
  // The first location recorded for a value wins, so indexing again through resolve() or an
  // overlapping pointer changes nothing.
  if (locations_.count(&s)) return;
  seen->push_back(&s);
  // Non-objects (booleans, and invalid values such as numbers) still get a location, so node_for()
  // can accept booleans and report the others.
  if (!s.is_object()) {
    locations_[&s] = Location{base, res, pointer, vocab};
    return;
  }
  // The $id is resolved against the current base and its fragment dropped. At the document root it
  // renames the document's resource; deeper, a new URI opens a new resource, while an $id equal to
  // the base keeps the current one.
  if (auto id = s.find("$id"); id != s.end() && id->is_string()) {
    std::string resolved, fragment;
    split_fragment(resolve_uri(base, id->get<std::string>()), &resolved, &fragment);
    if (resolved != base || pointer.empty()) {
      if (!pointer.empty()) {
        res = &impl_->resources.emplace_back();
      }
      res->uri = resolved;
      base = resolved;
    }
    // emplace never overwrites: the first value registered under a URI keeps it.
    uris_.emplace(base, &s);
  }
  // A document root is always registered under its base, which may be the empty string.
  if (pointer.empty()) uris_.emplace(base, &s);
  if (auto a = s.find("$anchor"); a != s.end() && a->is_string()) {
    uris_.emplace(base + "#" + a->get<std::string>(), &s);
  }
  // A dynamic anchor is also reachable as a plain anchor; the per-resource record is bound to a
  // node in drain().
  if (auto a = s.find("$dynamicAnchor"); a != s.end() && a->is_string()) {
    std::string name = a->get<std::string>();
    uris_.emplace(base + "#" + name, &s);
    dynamic_anchor_uris_.insert(base + "#" + name);
    res->dynamic_anchor_json.emplace(name, &s);
  }
  // A $schema here changes the vocabularies for this subschema and everything indexed beneath it.
  vocab = vocabularies(s, vocab, pointer);
  locations_[&s] = Location{base, res, pointer, vocab};
  auto walk = [&](const Json& sub, std::string_view key, const std::string* member = nullptr) {
    std::string p = pointer;
    append_pointer_token(&p, key);
    if (member) append_pointer_token(&p, *member);
    index(sub, base, res, p, vocab, seen);
  };
  for (const char* key : kSingle) {
    if (auto it = s.find(key); it != s.end()) walk(*it, key);
  }
  for (const char* key : kArrays) {
    auto it = s.find(key);
    if (it == s.end() || !it->is_array()) continue;
    for (size_t i = 0; i < it->size(); ++i) {
      std::string index_token = std::to_string(i);
      walk((*it)[i], key, &index_token);
    }
  }
  for (const char* key : kMaps) {
    auto it = s.find(key);
    if (it == s.end() || !it->is_object()) continue;
    for (auto m = it->begin(); m != it->end(); ++m) walk(m.value(), key, &m.key());
  }
}

// No $schema inherits; the standard dialect, an unknown metaschema or one without $vocabulary
// enables everything. Otherwise only listed groups are on; an annotation-only name is ignored, any
// other name marked true fails, and one marked false is skipped.
Vocabularies Compiler::vocabularies(const Json& s, const Vocabularies& inherited,
                                    const std::string& pointer) {
  auto it = s.find("$schema");
  if (it == s.end() || !it->is_string()) return inherited;
  std::string uri = strip_empty_fragment(it->get<std::string>());
  if (uri == kDialect) return Vocabularies{};
  const Json* meta = lookup(uri);
  if (meta == nullptr || !meta->is_object()) return Vocabularies{};
  auto declared = meta->find("$vocabulary");
  if (declared == meta->end() || !declared->is_object()) return Vocabularies{};
  Vocabularies out{false, false, false};
  static const std::set<std::string> kAnnotationOnly = {"core", "meta-data", "format-annotation",
                                                        "content", "format-assertion"};
  for (auto v = declared->begin(); v != declared->end(); ++v) {
    const std::string& name = v.key();
    // Names outside the standard prefix get an empty suffix, which matches no group, so they fail
    // when required.
    std::string suffix = name.rfind(kVocabPrefix, 0) == 0 ? name.substr(std::string(kVocabPrefix).size()) : "";
    if (suffix == "applicator") out.applicator = true;
    else if (suffix == "unevaluated") out.unevaluated = true;
    else if (suffix == "validation") out.validation = true;
    else if (!kAnnotationOnly.count(suffix) && *v == true) fail(pointer, "unsupported required vocabulary " + python_repr(std::string_view(name)));
  }
  return out;
}

// Lookup order: URIs already indexed, registry keys (ignoring a trailing '#'), built-in
// metaschemas, then a one-time indexing of the whole registry to find $ids embedded in its
// documents.
const Json* Compiler::lookup(const std::string& uri) {
  if (auto it = uris_.find(uri); it != uris_.end()) return it->second;
  for (const auto& [key, doc] : registry_) {
    if (strip_empty_fragment(key) == uri) {
      add_document(doc, uri);
      // add_document registered |uri|, so at() finds it.
      return uris_.at(uri);
    }
  }
  for (const MetaSchemaText& meta : builtin_metaschemas()) {
    if (uri == meta.uri) {
      add_document(parse_json(meta.text), uri);
      return uris_.at(uri);
    }
  }
  // Done once per Compiler; later misses go straight to nullptr.
  if (!registry_indexed_) {  // an "$id" embedded somewhere in a registered document
    registry_indexed_ = true;
    for (const auto& [key, doc] : registry_) {
      if (!uris_.count(strip_empty_fragment(key))) add_document(doc, strip_empty_fragment(key));
    }
    if (auto it = uris_.find(uri); it != uris_.end()) return it->second;
  }
  return nullptr;
}

// |ref| is resolved against the base of the referring subschema. An empty fragment gives the
// resource root, one starting with '/' is a percent-decoded JSON Pointer, anything else is an
// anchor name.
const Json* Compiler::resolve(const Json& from, const std::string& ref, const std::string& pointer,
                              std::string* dynamic_anchor) {
  const Location& loc = locations_.at(&from);
  std::string uri, fragment;
  split_fragment(resolve_uri(loc.base, ref), &uri, &fragment);
  const Json* root = lookup(uri);
  if (root == nullptr) fail(pointer, "unresolvable reference " + python_repr(std::string_view(ref)));
  if (fragment.empty()) return root;
  if (fragment[0] == '/') {
    const Json* target = follow_pointer(*root, percent_decode(fragment));
    if (target == nullptr) fail(pointer, "unresolvable reference " + python_repr(std::string_view(ref)));
    // A pointer can land where index() never walked (for example under an unknown keyword); that
    // spot is indexed now, inheriting the root's base, resource and vocabularies.
    if (!locations_.count(target)) {
      const Location& at = locations_.at(root);
      std::vector<const Json*> seen;
      index(*target, at.base, at.resource, at.pointer + percent_decode(fragment), at.vocab, &seen);
    }
    return target;
  }
  auto it = uris_.find(uri + "#" + fragment);
  if (it == uris_.end()) fail(pointer, "unresolvable reference " + python_repr(std::string_view(ref)));
  // The anchor name is passed back only when the target was declared with $dynamicAnchor;
  // otherwise |dynamic_anchor| is left unchanged.
  if (dynamic_anchor && dynamic_anchor_uris_.count(uri + "#" + fragment)) *dynamic_anchor = fragment;
  return it->second;
}

// Memoized by JSON address. The node is created empty and queued rather than filled, so a
// reference cycle ends at the existing node instead of recursing.
const Node* Compiler::node_for(const Json* j) {
  if (auto it = compiled_.find(j); it != compiled_.end()) return it->second;
  const Location& loc = locations_.at(j);
  // Rejects values such as "items": 3.
  if (!j->is_object() && !j->is_boolean()) fail(loc.pointer, "a schema must be an object or a boolean");
  Node* node = &impl_->nodes.emplace_back();
  node->json = j;
  node->resource = loc.resource;
  compiled_[j] = node;
  pending_.emplace_back(node, j);
  return node;
}

// Fills queued nodes last-in first-out; filling queues more. Binding dynamic anchors can queue
// further nodes, and resources added by lookups join the loop, so the outer loop repeats until a
// whole pass queues nothing.
void Compiler::drain() {
  while (!pending_.empty()) {
    while (!pending_.empty()) {
      auto [node, j] = pending_.back();
      pending_.pop_back();
      fill(node, *j, locations_.at(j));
    }
    // Any resource in a dynamic scope may rebind a "$dynamicRef".
    for (Resource& res : impl_->resources) {
      for (const auto& [name, j] : res.dynamic_anchor_json) {
        // Names already bound are skipped, which lets the outer loop terminate.
        if (!res.dynamic_anchors.count(name)) res.dynamic_anchors[name] = node_for(j);
      }
    }
  }
}

void Compiler::fill(Node* node, const Json& s, const Location& loc) {
  // true and false schemas carry no keywords.
  if (s.is_boolean()) {
    node->is_boolean = true;
    node->boolean_value = s.get<bool>();
    return;
  }
  fill_core(node, s, loc);
  // Keywords of a disabled group are neither compiled nor checked for validity.
  if (loc.vocab.applicator) {
    fill_applicators(node, s, loc);
    fill_object_applicators(node, s, loc);
  }
  if (loc.vocab.unevaluated) {
    if (s.contains("unevaluatedItems")) node->unevaluated_items = child(s, "unevaluatedItems");
    if (s.contains("unevaluatedProperties")) node->unevaluated_properties = child(s, "unevaluatedProperties");
  }
  if (loc.vocab.validation) {
    fill_validation(node, s, loc);
    fill_limits(node, s, loc);
  }
}

// $ref and $dynamicRef may both be present. For $dynamicRef, resolve() writes the anchor name into
// node->dynamic_anchor; the two key names need no pointer escaping.
void Compiler::fill_core(Node* node, const Json& s, const Location& loc) {
  for (const char* key : {"$ref", "$dynamicRef"}) {
    auto it = s.find(key);
    if (it == s.end()) continue;
    std::string p = loc.pointer + "/" + key;
    if (!it->is_string()) fail(p, "the reference must be a string");
    bool dynamic = std::string_view(key) == "$dynamicRef";
    const Node* target = node_for(resolve(s, it->get<std::string>(), p, dynamic ? &node->dynamic_anchor : nullptr));
    (dynamic ? node->dynamic_ref : node->ref) = target;
  }
}


// An absent keyword gives an empty vector; every caller passes allow_empty false, so an empty
// array fails.
std::vector<const Node*> Compiler::schema_array(const Json& s, const char* key, const Location& loc,
                                                bool allow_empty) {
  std::vector<const Node*> out;
  auto it = s.find(key);
  if (it == s.end()) return out;
  if (!it->is_array() || (!allow_empty && it->empty())) {
    fail(keyword_pointer(loc, key), allow_empty ? "must be an array" : "must be a non-empty array");
  }
  for (const Json& item : *it) out.push_back(node_for(&item));
  return out;
}

// Entries follow the JSON object's iteration order.
std::vector<std::pair<std::string, const Node*>> Compiler::schema_map(const Json& s, const char* key,
                                                                      const Location& loc) {
  std::vector<std::pair<std::string, const Node*>> out;
  auto it = s.find(key);
  if (it == s.end()) return out;
  if (!it->is_object()) fail(keyword_pointer(loc, key), "must be an object");
  for (auto m = it->begin(); m != it->end(); ++m) out.emplace_back(m.key(), node_for(&m.value()));
  return out;
}

void Compiler::fill_applicators(Node* node, const Json& s, const Location& loc) {
  node->all_of = schema_array(s, "allOf", loc, false);
  node->any_of = schema_array(s, "anyOf", loc, false);
  node->one_of = schema_array(s, "oneOf", loc, false);
  node->prefix_items = schema_array(s, "prefixItems", loc, false);
  // Parallel to |keys|: keys[i] fills singles[i].
  const Node** singles[] = {&node->not_schema, &node->if_schema, &node->then_schema,
                            &node->else_schema, &node->items, &node->contains};
  const char* const keys[] = {"not", "if", "then", "else", "items", "contains"};
  for (size_t i = 0; i < std::size(keys); ++i) {
    if (s.contains(keys[i])) *singles[i] = child(s, keys[i]);
  }
}

void Compiler::fill_object_applicators(Node* node, const Json& s, const Location& loc) {
  node->properties = schema_map(s, "properties", loc);
  // A by-name index over the same subschema nodes.
  for (const auto& [name, sub] : node->properties) node->property_index.emplace(name, sub);
  // Each pattern key is compiled as a regex; an invalid one is reported at its own member pointer.
  for (const auto& [source, sub] : schema_map(s, "patternProperties", loc)) {
    std::string p = keyword_pointer(loc, "patternProperties");
    append_pointer_token(&p, source);
    node->pattern_properties.emplace_back(regex(source, p), sub);
  }
  node->dependent_schemas = schema_map(s, "dependentSchemas", loc);
  if (s.contains("additionalProperties")) node->additional_properties = child(s, "additionalProperties");
  if (s.contains("propertyNames")) node->property_names = child(s, "propertyNames");
}

// Cached by source text, so identical patterns share one EcmaRegex. On a failed compile the empty
// slot is erased before failing, so no null entry stays in the cache.
const EcmaRegex* Compiler::regex(const std::string& source, const std::string& pointer) {
  auto& slot = impl_->regexes[source];
  if (!slot) {
    try {
      slot = std::make_unique<EcmaRegex>(source);
    } catch (const std::invalid_argument& e) {
      impl_->regexes.erase(source);
      fail(pointer, python_repr(std::string_view(source)) + " is not a valid regular expression (" +
                        e.what() + ")");
    }
  }
  return slot.get();
}

// Non-string entries and unknown names both fail at the "type" pointer.
unsigned type_bit(const Json& name, const std::string& pointer) {
  static const std::map<std::string, unsigned> kTypes = {
      {"null", kNull},     {"boolean", kBoolean}, {"object", kObject}, {"array", kArray},
      {"number", kNumber}, {"string", kString},   {"integer", kInteger}};
  auto it = name.is_string() ? kTypes.find(name.get<std::string>()) : kTypes.end();
  if (it == kTypes.end()) fail(pointer, python_repr(name) + " is not a type name");
  return it->second;
}

std::vector<std::string> string_list(const Json& v, const std::string& pointer) {
  std::vector<std::string> out;
  if (!v.is_array()) fail(pointer, "must be an array of strings");
  for (const Json& item : v) {
    if (!item.is_string()) fail(pointer, "must be an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

void Compiler::fill_validation(Node* node, const Json& s, const Location& loc) {
  if (auto it = s.find("type"); it != s.end()) {
    std::string p = keyword_pointer(loc, "type");
    if (it->is_array()) {
      // Bits are OR-ed, so a repeated name is harmless.
      for (const Json& name : *it) node->types |= type_bit(name, p);
      if (it->empty()) node->types = 0x80;  // an empty list admits nothing
    } else {
      node->types = type_bit(*it, p);
    }
  }
  if (auto it = s.find("enum"); it != s.end()) {
    if (!it->is_array()) fail(keyword_pointer(loc, "enum"), "must be an array");
    // enum and const keep pointers into the stored document rather than copies.
    node->enum_values = &*it;
  }
  if (auto it = s.find("const"); it != s.end()) node->const_value = &*it;
  if (auto it = s.find("pattern"); it != s.end()) {
    std::string p = keyword_pointer(loc, "pattern");
    if (!it->is_string()) fail(p, "must be a string");
    node->pattern = regex(it->get<std::string>(), p);
  }
  if (auto it = s.find("uniqueItems"); it != s.end()) {
    if (!it->is_boolean()) fail(keyword_pointer(loc, "uniqueItems"), "must be a boolean");
    node->unique_items = it->get<bool>();
  }
  if (auto it = s.find("required"); it != s.end()) {
    node->required = string_list(*it, keyword_pointer(loc, "required"));
  }
  if (auto it = s.find("dependentRequired"); it != s.end()) {
    std::string p = keyword_pointer(loc, "dependentRequired");
    if (!it->is_object()) fail(p, "must be an object");
    for (auto m = it->begin(); m != it->end(); ++m) {
      // Each member must be an array of strings; an error names the keyword pointer, not the
      // member.
      node->dependent_required.emplace_back(m.key(), string_list(m.value(), p));
    }
  }
}

void Compiler::fill_limits(Node* node, const Json& s, const Location& loc) {
  const std::pair<const char*, std::optional<uint64_t>*> counts[] = {
      {"maxLength", &node->max_length},         {"minLength", &node->min_length},
      {"maxItems", &node->max_items},           {"minItems", &node->min_items},
      {"maxContains", &node->max_contains},     {"minContains", &node->min_contains},
      {"maxProperties", &node->max_properties}, {"minProperties", &node->min_properties}};
  for (const auto& [key, slot] : counts) {
    auto it = s.find(key);
    if (it == s.end()) continue;
    // Accepts non-negative numbers that is_integral() accepts, which can include floats.
    if (!it->is_number() || !is_integral(*it) || it->get<double>() < 0) {
      fail(keyword_pointer(loc, key), "must be a non-negative integer");
    }
    // Integer JSON numbers convert directly; float values from 1.8e19 up clamp to UINT64_MAX,
    // others truncate. Example: 5.0 gives 5, 1e20 gives UINT64_MAX.
    double d = it->get<double>();
    *slot = it->is_number_unsigned() || it->is_number_integer() ? it->get<uint64_t>()
            : d >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(d);
  }
  // Numeric bounds are kept as pointers into the stored document, not converted to double.
  const std::pair<const char*, const Json**> bounds[] = {
      {"multipleOf", &node->multiple_of}, {"maximum", &node->maximum},
      {"exclusiveMaximum", &node->exclusive_maximum}, {"minimum", &node->minimum},
      {"exclusiveMinimum", &node->exclusive_minimum}};
  for (const auto& [key, slot] : bounds) {
    auto it = s.find(key);
    if (it == s.end()) continue;
    if (!it->is_number() || !std::isfinite(it->get<double>())) fail(keyword_pointer(loc, key), "must be a number");
    *slot = &*it;
  }
  // Checked after every bound has been read; multipleOf must be strictly positive.
  if (node->multiple_of && node->multiple_of->get<double>() <= 0) {
    fail(keyword_pointer(loc, "multipleOf"), "must be greater than 0");
  }
}

}  // namespace

// One Compiler per call; everything it builds is stored in |impl|.
void compile_schema(const Json& document, const Registry& registry, CompiledSchema* impl) {
  Compiler(registry, impl).run(document);
}

}  // namespace brisvane::jsonschema
