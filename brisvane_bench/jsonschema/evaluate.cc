// Evaluation of an instance against compiled Nodes.
//
// Paths are linked lists on the stack and become strings only when an error
// is reported. Branches whose errors are not reported (anyOf, oneOf, not,
// if, contains) run quietly and stop at their first failure. Annotations
// (which properties and items were evaluated) are gathered only where an
// unevaluated* keyword needs them.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "brisvane_bench/jsonschema/compiled.h"
#include "brisvane_bench/jsonschema/values.h"

namespace brisvane::jsonschema {
namespace {

// One step of an instance or schema path, held in a local of the calling frame and pointing to its
// parent, so building a path allocates nothing; |is_index| picks whether |index| or |name|
// applies.
struct Link {
  const Link* up = nullptr;
  std::string_view name;
  size_t index = 0;
  bool is_index = false;
};

Link child_link(const Link* up, std::string_view name) { return Link{up, name, 0, false}; }
Link index_link(const Link* up, size_t index) { return Link{up, {}, index, true}; }

// Collects the steps from |link| up to the root and reverses them into root-first order; a null
// link gives an empty path.
std::vector<const Link*> chain(const Link* link) {
  std::vector<const Link*> out;
  for (; link != nullptr; link = link->up) out.push_back(link);
  std::reverse(out.begin(), out.end());
  return out;
}

// What the in-place applicators evaluated on one instance, read by unevaluatedItems and
// unevaluatedProperties. Property names are views into the instance's own keys, so the instance
// must outlive these sets.
struct Annotations {
  std::unordered_set<std::string_view> properties;
  bool all_properties = false;
  size_t prefix_items = 0;
  bool all_items = false;
  std::unordered_set<size_t> contained;

  // Union of two results; |prefix_items| takes the larger count since both count from index 0.
  void merge(const Annotations& other) {
    properties.insert(other.properties.begin(), other.properties.end());
    all_properties = all_properties || other.all_properties;
    prefix_items = std::max(prefix_items, other.prefix_items);
    all_items = all_items || other.all_items;
    contained.insert(other.contained.begin(), other.contained.end());
  }
  // E.g. prefix_items 2 with contained {4}: items 0, 1 and 4 count as evaluated, while 2 and 3 do
  // not.
  bool item_evaluated(size_t i) const { return all_items || i < prefix_items || contained.count(i); }
  bool property_evaluated(std::string_view name) const { return all_properties || properties.count(name); }
};

// Integral numbers carry both kNumber and kInteger, so either "type" name accepts them.
unsigned type_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return kNull;
    case Json::value_t::boolean: return kBoolean;
    case Json::value_t::object: return kObject;
    case Json::value_t::array: return kArray;
    case Json::value_t::string: return kString;
    default: return is_integral(v) ? kNumber | kInteger : kNumber;
  }
}

// Joins with ", ", e.g. "'a'" and "'b'" give "'a', 'b'".
std::string repr_list(const std::vector<std::string>& reprs) {
  std::string out;
  for (const std::string& r : reprs) out += (out.empty() ? "" : ", ") + r;
  return out;
}

// "'a', 'b' were unexpected" / "'a' was unexpected".
std::string unexpected(const std::vector<std::string>& reprs) {
  return repr_list(reprs) + (reprs.size() == 1 ? " was" : " were") + " unexpected";
}

// Walks the Node graph against one instance. With |errors_| set, every failure is recorded and
// evaluation continues; with it null, groups return false at their first failure. |scope_| is the
// stack of entered resources searched by $dynamicRef, and |depth_| bounds recursion.
class Evaluator {
 public:
  explicit Evaluator(std::vector<ValidationError>* errors) : errors_(errors) {}
  bool node(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* ann);
  bool error(const Link* ip, const Link* kp, std::string_view keyword, std::string message,
             const Json& inst);

 private:
  bool keywords(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a);
  bool references(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a);
  bool scalars(const Node* n, const Json& inst, const Link* ip, const Link* kp);
  bool numbers(const Node* n, const Json& inst, const Link* ip, const Link* kp);
  bool strings(const Node* n, const Json& inst, const Link* ip, const Link* kp);
  bool arrays(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a);
  bool contains(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a);
  bool objects(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a);
  bool additional(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a);
  bool object_limits(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a);
  bool combinators(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a);
  bool conditional(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a);
  bool unevaluated(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a);
  // Turns reporting off for one branch and restores the caller's sink, so only the branch's result
  // and annotations come back.
  bool quiet(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a) {
    std::vector<ValidationError>* saved = errors_;
    errors_ = nullptr;
    bool ok = node(n, inst, ip, kp, a);
    errors_ = saved;
    return ok;
  }

  std::vector<ValidationError>* errors_;
  std::vector<const Resource*> scope_;
  size_t depth_ = 0;
};

// Always returns false so callers can write "ok = error(...)"; in quiet mode it builds nothing.
bool Evaluator::error(const Link* ip, const Link* kp, std::string_view keyword, std::string message,
                      const Json& inst) {
  if (errors_ == nullptr) return false;
  ValidationError e;
  std::string instance_subscripts, schema_subscripts;
  for (const Link* l : chain(ip)) {
    e.instance_path.push_back(l->is_index ? Json(l->index) : Json(std::string(l->name)));
    instance_subscripts += "[" + python_repr(e.instance_path.back()) + "]";
  }
  for (const Link* l : chain(kp)) {
    std::string token = l->is_index ? std::to_string(l->index) : std::string(l->name);
    e.schema_path += "/";
    // Schema path tokens are escaped as in JSON Pointer: a key "a/b" under properties becomes
    // "/properties/a~1b".
    for (char c : token) e.schema_path += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
    // Index steps appear unquoted in the subscripts, names as Python string reprs.
    schema_subscripts += "[" + (l->is_index ? token : python_repr(std::string_view(token))) + "]";
  }
  e.report = message + "\n\nFailed validating " + python_repr(keyword) + " in schema" +
             schema_subscripts + "\n\nOn instance" + instance_subscripts + ":\n    " + python_repr(inst);
  e.message = std::move(message);
  errors_->push_back(std::move(e));
  return false;
}

bool Evaluator::node(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* ann) {
  // Boolean schemas are answered before the depth check and without touching the scope.
  if (n->is_boolean) {
    return n->boolean_value || error(ip, kp, "False", "False schema does not allow " + python_repr(inst), inst);
  }
  // Each nested node call adds one level, so a reference cycle ends here with this error instead
  // of recursing further.
  if (depth_ >= kMaxEvaluationDepth) {
    return error(ip, kp, "$ref", "Maximum evaluation depth exceeded (a schema refers to itself without end?)", inst);
  }
  ++depth_;
  // A resource is pushed only when it differs from the top, so consecutive nodes of one resource
  // share one scope entry, and only the pushing call pops it.
  bool pushed = scope_.empty() || scope_.back() != n->resource;
  if (pushed) scope_.push_back(n->resource);
  Annotations local;
  // Annotations are gathered when the caller asked for them or this node has its own unevaluated*
  // keyword; otherwise nothing below collects them.
  bool ok = keywords(n, inst, ip, kp, ann || n->needs_annotations() ? &local : nullptr);
  if (pushed) scope_.pop_back();
  --depth_;
  // A failed subschema contributes no annotations to its parent.
  if (ok && ann) ann->merge(local);
  return ok;
}

// unevaluated runs last because it reads the annotations left by all earlier groups. The checks
// between groups stop early only in quiet mode.
bool Evaluator::keywords(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a) {
  bool ok = references(n, inst, ip, kp, a);
  if (!ok && !errors_) return false;
  ok = scalars(n, inst, ip, kp) && ok;
  if (!ok && !errors_) return false;
  if (inst.is_number()) ok = numbers(n, inst, ip, kp) && ok;
  if (inst.is_string()) ok = strings(n, inst, ip, kp) && ok;
  if (inst.is_array()) ok = arrays(n, inst, ip, kp, a) && ok;
  if (inst.is_object()) ok = objects(n, inst, ip, kp, a) && ok;
  if (!ok && !errors_) return false;
  ok = combinators(n, inst, ip, kp, a) && ok;
  if (!ok && !errors_) return false;
  ok = conditional(n, inst, ip, kp, a) && ok;
  if (!ok && !errors_) return false;
  return unevaluated(n, inst, ip, kp, a) && ok;
}

bool Evaluator::references(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a) {
  bool ok = true;
  if (n->ref) {
    Link k = child_link(kp, "$ref");
    ok = node(n->ref, inst, ip, &k, a);
  }
  // In quiet mode a failed $ref skips $dynamicRef.
  if (n->dynamic_ref && (ok || errors_)) {
    const Node* target = n->dynamic_ref;
    if (!n->dynamic_anchor.empty()) {
      // scope_ runs from outermost to innermost, so the first resource defining the anchor wins;
      // with no match the statically resolved target stays.
      for (const Resource* res : scope_) {  // the outermost binding wins
        auto it = res->dynamic_anchors.find(n->dynamic_anchor);
        if (it != res->dynamic_anchors.end()) {
          target = it->second;
          break;
        }
      }
    }
    Link k = child_link(kp, "$dynamicRef");
    ok = node(target, inst, ip, &k, a) && ok;
  }
  return ok;
}

bool Evaluator::scalars(const Node* n, const Json& inst, const Link* ip, const Link* kp) {
  bool ok = true;
  if (n->types && !(n->types & type_of(inst))) {
    const Json& t = n->json->at("type");
    // For an array "type" the brackets of its repr are cut, e.g. ['string', 'null'] is reported as
    // 'string', 'null'.
    std::string names = t.is_array() ? python_repr(t).substr(1, python_repr(t).size() - 2) : python_repr(t);
    Link k = child_link(kp, "type");
    ok = error(ip, &k, "type", python_repr(inst) + " is not of type " + names, inst);
  }
  if (n->enum_values) {
    bool found = std::any_of(n->enum_values->begin(), n->enum_values->end(),
                             [&](const Json& v) { return schema_equal(v, inst); });
    Link k = child_link(kp, "enum");
    if (!found) ok = error(ip, &k, "enum", python_repr(inst) + " is not one of " + python_repr(*n->enum_values), inst);
  }
  if (n->const_value && !schema_equal(*n->const_value, inst)) {
    Link k = child_link(kp, "const");
    ok = error(ip, &k, "const", python_repr(*n->const_value) + " was expected", inst);
  }
  return ok;
}

bool Evaluator::numbers(const Node* n, const Json& inst, const Link* ip, const Link* kp) {
  // |failing_sign| is the comparison result that breaks the bound, and |or_equal| adds equality
  // for the exclusive forms. With minimum 5, the value 4 gives -1 and fails while 5 gives 0 and
  // passes; with exclusiveMinimum 5, the value 5 also fails.
  struct Bound { const Json* limit; const char* keyword; int failing_sign; bool or_equal; const char* text; };
  const Bound bounds[] = {
      {n->minimum, "minimum", -1, false, " is less than the minimum of "},
      {n->exclusive_minimum, "exclusiveMinimum", -1, true, " is less than or equal to the minimum of "},
      {n->maximum, "maximum", 1, false, " is greater than the maximum of "},
      {n->exclusive_maximum, "exclusiveMaximum", 1, true, " is greater than or equal to the maximum of "}};
  bool ok = true;
  // Every violated bound is reported, not only the first.
  for (const Bound& b : bounds) {
    if (!b.limit) continue;
    int c = compare_numbers(inst, *b.limit);
    if (c == b.failing_sign || (b.or_equal && c == 0)) {
      Link k = child_link(kp, b.keyword);
      ok = error(ip, &k, b.keyword, python_repr(inst) + b.text + python_repr(*b.limit), inst);
    }
  }
  if (n->multiple_of && !is_multiple_of(inst, *n->multiple_of)) {
    Link k = child_link(kp, "multipleOf");
    ok = error(ip, &k, "multipleOf", python_repr(inst) + " is not a multiple of " + python_repr(*n->multiple_of), inst);
  }
  return ok;
}

bool Evaluator::strings(const Node* n, const Json& inst, const Link* ip, const Link* kp) {
  bool ok = true;
  const std::string& s = inst.get_ref<const std::string&>();
  if (n->min_length || n->max_length) {
    // Length is counted by code_point_length rather than in bytes, and only when a length keyword
    // exists.
    size_t length = code_point_length(s);
    if (n->min_length && length < *n->min_length) {
      Link k = child_link(kp, "minLength");
      ok = error(ip, &k, "minLength", python_repr(inst) + " is too short", inst);
    }
    if (n->max_length && length > *n->max_length) {
      Link k = child_link(kp, "maxLength");
      ok = error(ip, &k, "maxLength", python_repr(inst) + " is too long", inst);
    }
  }
  if (n->pattern && !n->pattern->search(s)) {
    Link k = child_link(kp, "pattern");
    ok = error(ip, &k, "pattern",
               python_repr(inst) + " does not match " + python_repr(std::string_view(n->pattern->source())), inst);
  }
  return ok;
}

bool Evaluator::arrays(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a) {
  bool ok = true;
  // prefixItems applies only to the leading items present; a shorter instance leaves the remaining
  // prefix schemas unused.
  size_t prefix = std::min(inst.size(), n->prefix_items.size());
  for (size_t i = 0; i < prefix && (ok || errors_); ++i) {
    Link k0 = child_link(kp, "prefixItems"), k = index_link(&k0, i), item = index_link(ip, i);
    // Items are child instances, so their annotations are not passed up.
    ok = node(n->prefix_items[i], inst[i], &item, &k, nullptr) && ok;
  }
  // The prefix count is recorded even after an item failed; if this node fails, node drops these
  // annotations instead of passing them up.
  if (a) a->prefix_items = std::max(a->prefix_items, prefix);
  if (n->items) {
    // items starts right after the prefixItems schemas, e.g. with two prefix schemas it covers
    // index 2 onward.
    for (size_t i = n->prefix_items.size(); i < inst.size() && (ok || errors_); ++i) {
      Link k = child_link(kp, "items"), item = index_link(ip, i);
      ok = node(n->items, inst[i], &item, &k, nullptr) && ok;
    }
    // all_items is set even when the array has no items beyond the prefix.
    if (a) a->all_items = true;
  }
  if (n->contains) ok = contains(n, inst, ip, kp, a) && ok;
  if (n->min_items && inst.size() < *n->min_items) {
    Link k = child_link(kp, "minItems");
    ok = error(ip, &k, "minItems", python_repr(inst) + " is too short", inst);
  }
  if (n->max_items && inst.size() > *n->max_items) {
    Link k = child_link(kp, "maxItems");
    ok = error(ip, &k, "maxItems", python_repr(inst) + " is too long", inst);
  }
  // Items are bucketed by schema_hash and compared with schema_equal only within a bucket; the
  // first duplicate ends the scan.
  if (n->unique_items && (ok || errors_)) {
    std::unordered_multimap<size_t, const Json*> seen;
    bool unique = true;
    for (const Json& item : inst) {
      size_t h = schema_hash(item);
      auto [lo, hi] = seen.equal_range(h);
      for (auto it = lo; it != hi && unique; ++it) unique = !schema_equal(*it->second, item);
      if (!unique) break;
      seen.emplace(h, &item);
    }
    Link k = child_link(kp, "uniqueItems");
    if (!unique) ok = error(ip, &k, "uniqueItems", python_repr(inst) + " has non-unique elements", inst);
  }
  return ok;
}

// Every item is tried quietly with no early exit, so the full match count and every matching index
// are known.
bool Evaluator::contains(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a) {
  uint64_t matches = 0;
  Link k = child_link(kp, "contains");
  for (size_t i = 0; i < inst.size(); ++i) {
    Link item = index_link(ip, i);
    if (quiet(n->contains, inst[i], &item, &k, nullptr)) {
      ++matches;
      if (a) a->contained.insert(i);
    }
  }
  // Without minContains at least one match is needed; minContains 0 lets an array with no matches
  // pass.
  uint64_t minimum = n->min_contains.value_or(1);
  if (matches < minimum) {
    // Zero matches, or a shortfall with no minContains, gives the plain contains message;
    // otherwise minContains 3 with 1 match reports "expected at least 3 but only 1 matched".
    if (matches == 0 || !n->min_contains) {
      return error(ip, &k, "contains", python_repr(inst) + " does not contain items matching the given schema", inst);
    }
    Link km = child_link(kp, "minContains");
    return error(ip, &km, "minContains",
                 "Too few items match the given schema (expected at least " + std::to_string(minimum) +
                     " but only " + std::to_string(matches) + " matched)", inst);
  }
  if (n->max_contains && matches > *n->max_contains) {
    Link km = child_link(kp, "maxContains");
    return error(ip, &km, "maxContains",
                 "Too many items match the given schema (expected at most " +
                     std::to_string(*n->max_contains) + ")", inst);
  }
  return true;
}

bool Evaluator::objects(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a) {
  bool ok = true;
  for (auto it = inst.begin(); it != inst.end() && (ok || errors_); ++it) {
    const std::string& key = it.key();
    // A key may be checked by properties and by several patternProperties; each match evaluates
    // the value and marks the key evaluated.
    if (!n->property_index.empty()) {
      auto p = n->property_index.find(key);
      if (p != n->property_index.end()) {
        Link k0 = child_link(kp, "properties"), k = child_link(&k0, key), item = child_link(ip, key);
        ok = node(p->second, it.value(), &item, &k, nullptr) && ok;
        if (a) a->properties.insert(key);
      }
    }
    for (const auto& [re, sub] : n->pattern_properties) {
      if (!re->search(key)) continue;
      // The schema path uses the pattern's source text as the step name.
      Link k0 = child_link(kp, "patternProperties"), k = child_link(&k0, re->source()), item = child_link(ip, key);
      ok = node(sub, it.value(), &item, &k, nullptr) && ok;
      if (a) a->properties.insert(key);
    }
  }
  if (n->additional_properties) ok = additional(n, inst, ip, kp, a) && ok;
  if (n->property_names) {
    Link k = child_link(kp, "propertyNames");
    for (auto it = inst.begin(); it != inst.end() && (ok || errors_); ++it) {
      // Each key is validated as a string value; the instance path stays at the object itself.
      ok = node(n->property_names, Json(it.key()), ip, &k, nullptr) && ok;
    }
  }
  // object_limits is called even after a failure above, in either mode.
  return object_limits(n, inst, ip, kp, a) && ok;
}

// Covers keys matched neither by properties nor by any patternProperties pattern. Each such key is
// marked evaluated whether or not it passes.
bool Evaluator::additional(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a) {
  std::vector<std::string> extras;
  bool ok = true;
  Link k = child_link(kp, "additionalProperties");
  for (auto it = inst.begin(); it != inst.end(); ++it) {
    const std::string& key = it.key();
    if (n->property_index.count(key)) continue;
    if (std::any_of(n->pattern_properties.begin(), n->pattern_properties.end(),
                    [&](const auto& p) { return p.first->search(key); })) {
      continue;
    }
    if (a) a->properties.insert(key);
    // A boolean schema is not walked: true accepts at once, and false collects the key's repr so
    // all rejected keys go into one error.
    if (n->additional_properties->is_boolean) {
      if (!n->additional_properties->boolean_value) extras.push_back(python_repr(std::string_view(key)));
      continue;
    }
    Link item = child_link(ip, key);
    ok = node(n->additional_properties, it.value(), &item, &k, nullptr) && ok;
    if (!ok && !errors_) return false;
  }
  if (extras.empty()) return ok;
  // Without patternProperties the keys are listed in instance order; with them, keys and patterns
  // are both sorted, e.g. "'x' does not match any of the regexes: '^a', '^b'".
  if (n->pattern_properties.empty()) {
    return error(ip, &k, "additionalProperties",
                 "Additional properties are not allowed (" + unexpected(extras) + ")", inst);
  }
  std::vector<std::string> patterns;
  for (const auto& p : n->pattern_properties) patterns.push_back(python_repr(std::string_view(p.first->source())));
  std::sort(extras.begin(), extras.end());
  std::sort(patterns.begin(), patterns.end());
  return error(ip, &k, "additionalProperties",
               repr_list(extras) + (extras.size() == 1 ? " does" : " do") +
                   " not match any of the regexes: " + repr_list(patterns), inst);
}

bool Evaluator::object_limits(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a) {
  bool ok = true;
  // Each missing name is reported separately.
  for (const std::string& name : n->required) {
    Link k = child_link(kp, "required");
    if (!inst.contains(name)) ok = error(ip, &k, "required", python_repr(std::string_view(name)) + " is a required property", inst);
  }
  for (const auto& [name, needed] : n->dependent_required) {
    // An entry applies only when its trigger key is present; each absent dependency is reported
    // under that key's schema path.
    if (!inst.contains(name)) continue;
    Link k0 = child_link(kp, "dependentRequired"), k = child_link(&k0, name);
    for (const std::string& dep : needed) {
      if (!inst.contains(dep)) {
        ok = error(ip, &k, "dependentRequired",
                   python_repr(std::string_view(dep)) + " is a dependency of " + python_repr(std::string_view(name)), inst);
      }
    }
  }
  for (const auto& [name, sub] : n->dependent_schemas) {
    if (!inst.contains(name) || (!ok && !errors_)) continue;
    Link k0 = child_link(kp, "dependentSchemas"), k = child_link(&k0, name);
    // dependentSchemas apply to this same object in place, so they receive |a| and their
    // annotations count as evaluated.
    ok = node(sub, inst, ip, &k, a) && ok;
  }
  if (n->min_properties && inst.size() < *n->min_properties) {
    Link k = child_link(kp, "minProperties");
    ok = error(ip, &k, "minProperties", python_repr(inst) + " does not have enough properties", inst);
  }
  if (n->max_properties && inst.size() > *n->max_properties) {
    Link k = child_link(kp, "maxProperties");
    ok = error(ip, &k, "maxProperties", python_repr(inst) + " has too many properties", inst);
  }
  return ok;
}

bool Evaluator::combinators(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a) {
  bool ok = true;
  Link kall = child_link(kp, "allOf");
  for (size_t i = 0; i < n->all_of.size() && (ok || errors_); ++i) {
    Link k = index_link(&kall, i);
    // allOf branches apply in place and share |a| directly.
    ok = node(n->all_of[i], inst, ip, &k, a) && ok;
  }
  if (!n->any_of.empty()) {
    Link kany = child_link(kp, "anyOf");
    bool any = false;
    // Without annotations the loop stops at the first passing branch; when annotations are wanted
    // every branch runs, and node merges each passing branch's annotations.
    for (size_t i = 0; i < n->any_of.size() && (!any || a); ++i) {
      Link k = index_link(&kany, i);
      any = quiet(n->any_of[i], inst, ip, &k, a) || any;
    }
    if (!any) ok = error(ip, &kany, "anyOf", python_repr(inst) + " is not valid under any of the given schemas", inst);
  }
  if (!n->one_of.empty()) {
    Link kone = child_link(kp, "oneOf");
    std::vector<std::string> valid;
    Annotations chosen;
    // Every branch runs so a second valid one is detected; |valid| keeps the reprs of the passing
    // subschemas for the message.
    for (size_t i = 0; i < n->one_of.size(); ++i) {
      Link k = index_link(&kone, i);
      Annotations branch;
      if (quiet(n->one_of[i], inst, ip, &k, a ? &branch : nullptr)) {
        valid.push_back(python_repr(n->one_of[i]->json ? *n->one_of[i]->json : Json()));
        // Only the first valid branch's annotations are kept, and they are merged only when it is
        // the sole valid branch.
        if (valid.size() == 1) chosen = std::move(branch);
      }
    }
    if (valid.empty()) {
      ok = error(ip, &kone, "oneOf", python_repr(inst) + " is not valid under any of the given schemas", inst);
    } else if (valid.size() > 1) {
      ok = error(ip, &kone, "oneOf", python_repr(inst) + " is valid under each of " + repr_list(valid), inst);
    } else if (a) {
      a->merge(chosen);
    }
  }
  if (n->not_schema) {
    Link k = child_link(kp, "not");
    // not gets no annotations and its own errors are never reported; the subschema passing is the
    // failure.
    if (quiet(n->not_schema, inst, ip, &k, nullptr)) {
      ok = error(ip, &k, "not", python_repr(inst) + " should not be valid under " + python_repr(*n->not_schema->json), inst);
    }
  }
  return ok;
}

bool Evaluator::conditional(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a) {
  if (!n->if_schema) return true;
  Link kif = child_link(kp, "if");
  // if runs quietly: when it passes its annotations stay in |a|, and when it fails node merges
  // none. then and else run with reporting on.
  if (quiet(n->if_schema, inst, ip, &kif, a)) {
    if (!n->then_schema) return true;
    Link k = child_link(kp, "then");
    return node(n->then_schema, inst, ip, &k, a);
  }
  if (!n->else_schema) return true;
  Link k = child_link(kp, "else");
  return node(n->else_schema, inst, ip, &k, a);
}

// |a| is never null here: node allocates local annotations whenever needs_annotations holds, and
// either keyword makes it hold.
bool Evaluator::unevaluated(const Node* n, const Json& inst, const Link* ip, const Link* kp, Annotations* a) {
  bool ok = true;
  if (n->unevaluated_items && inst.is_array()) {
    Link k = child_link(kp, "unevaluatedItems");
    std::vector<std::string> extras;
    for (size_t i = 0; i < inst.size(); ++i) {
      if (a->item_evaluated(i)) continue;
      if (n->unevaluated_items->is_boolean) {
        if (!n->unevaluated_items->boolean_value) extras.push_back(python_repr(inst[i]));
        continue;
      }
      Link item = index_link(ip, i);
      // Each unevaluated item failing a real schema is reported on its own, while items rejected
      // by false are gathered into one message.
      ok = node(n->unevaluated_items, inst[i], &item, &k, nullptr) && ok;
    }
    if (!extras.empty()) {
      ok = error(ip, &k, "unevaluatedItems", "Unevaluated items are not allowed (" + unexpected(extras) + ")", inst);
    }
    // Afterwards every item counts as evaluated, so an enclosing unevaluatedItems does not check
    // them again.
    a->all_items = true;
  }
  if (n->unevaluated_properties && inst.is_object()) {
    Link k = child_link(kp, "unevaluatedProperties");
    std::vector<std::string> extras;
    for (auto it = inst.begin(); it != inst.end(); ++it) {
      if (a->property_evaluated(it.key())) continue;
      if (n->unevaluated_properties->is_boolean) {
        if (!n->unevaluated_properties->boolean_value) extras.push_back(python_repr(std::string_view(it.key())));
        continue;
      }
      Link item = child_link(ip, it.key());
      ok = node(n->unevaluated_properties, it.value(), &item, &k, nullptr) && ok;
    }
    if (!extras.empty()) {
      ok = error(ip, &k, "unevaluatedProperties",
                 "Unevaluated properties are not allowed (" + unexpected(extras) + ")", inst);
    }
    // As with items, every property now counts as evaluated for enclosing schemas.
    a->all_properties = true;
  }
  return ok;
}

}  // namespace

bool evaluate(const CompiledSchema& impl, const Json& instance, std::vector<ValidationError>* errors) {
  Evaluator evaluator(errors);
  // Instance depth is checked up front so recursion into a deeply nested instance stays within the
  // limit; this error has empty paths and keyword and shows "..." for the instance.
  if (nesting_depth(instance, kMaxInstanceNesting) > kMaxInstanceNesting) {
    return evaluator.error(nullptr, nullptr, "",
                           "The instance is nested more than " + std::to_string(kMaxInstanceNesting) +
                               " levels deep", Json("..."));
  }
  // The root is evaluated with no annotations requested by a caller.
  return evaluator.node(impl.root, instance, nullptr, nullptr, nullptr);
}

}  // namespace brisvane::jsonschema
