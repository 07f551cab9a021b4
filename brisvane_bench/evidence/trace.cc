/*
 * Builds an envelope body by JSON Pointer writes and records where each field came from. take
 * resolves a pointer in a named source document, applies a named transform, writes the result at
 * the target field and appends a trace entry. Source documents are loaded once and cached, from a
 * registered external path or otherwise from the run directory. constant and unrecorded write
 * fixed values with their own entry kinds, while container writes with no entry. set_pointer
 * refuses to set an object member twice, so each traced object field is written once.
 */
#include "brisvane_bench/evidence/trace.h"

#include "brisvane_bench/core/text.h"

#include <algorithm>
#include <fstream>

#include "brisvane_bench/evidence/scrub.h"

namespace brisvane::evidence {

const std::set<std::string> METADATA_KEYS = {"trace", "source", "privacy", "envelope"};
// The only fields Tracer::constant accepts.
const std::set<std::string> CONSTANT_FIELDS = {"/workload/kind", "/measurements/kind"};
// apply_transform itself accepts only identity, rename and map; the other two names appear only in
// entries written by constant and unrecorded.
const std::vector<std::string> TRANSFORMS = {"identity", "rename", "map", "adapter-constant", "unrecorded"};

// Pairs each source key with its envelope key, for example "response_path" to "responseFile". A
// renamed object must use only keys listed here, while listed keys it lacks are simply absent from
// the result.
const std::map<std::string, RenameTable> RENAME_TABLES = {
    {"research-v2-trial",
     {{"id", "id"},
      {"task_id", "taskId"},
      {"repetition", "repetition"},
      {"condition", "condition"},
      {"measured", "measured"},
      {"response_path", "responseFile"},
      {"response_sha256", "responseSha256"},
      {"prompt_tokens", "promptTokens"},
      {"generation_tokens", "generationTokens"},
      {"prompt_ms", "promptMs"},
      {"prompt_tok_s", "promptTokensPerSecond"},
      {"generation_tok_s", "generationTokensPerSecond"},
      {"ttft_ms", "ttftMs"},
      {"wall_ms", "wallMs"},
      {"cache_tokens", "cacheTokens"},
      {"stop_reason", "stopReason"},
      {"truncated", "truncated"},
      {"quality", "quality"},
      {"memory", "memory"}}},
};

namespace {

// Maps every word in |words| to the same result, for building a table's failure rows.
std::map<std::string, std::string> failures_to(const std::vector<std::string>& words, const std::string& to) {
  std::map<std::string, std::string> rows;
  for (const auto& w : words) rows[w] = to;
  return rows;
}

// Maps source status words to envelope statuses. The quick table extends the v0.1 rows with
// ARTIFACT_FAILURE and INTERNAL_ERROR as FAILED, and INSUFFICIENT_DISK and PLAN_REFUSED as
// NOT_TESTED.
std::map<std::string, std::map<std::string, std::string>> make_map_tables() {
  std::map<std::string, std::map<std::string, std::string>> t;
  auto& v01 = t["standard-ai-v0.1-status"];
  v01 = failures_to({"FAIL_MODEL_LOAD", "OUT_OF_MEMORY", "BACKEND_UNSUPPORTED", "DRIVER_UNSUPPORTED",
                     "RUNTIME_UNAVAILABLE", "TIMEOUT", "CRASH", "UNKNOWN_FAILURE"},
                    "FAILED");
  v01["PASS"] = "COMPLETED";
  v01["CPU_FALLBACK"] = "COMPLETED_WITH_DEVIATION";
  v01["NOT_TESTED"] = "NOT_TESTED";
  auto& quick = t["brisvane-quick-v1-status"];
  quick = failures_to({"FAIL_MODEL_LOAD", "OUT_OF_MEMORY", "BACKEND_UNSUPPORTED", "DRIVER_UNSUPPORTED",
                       "RUNTIME_UNAVAILABLE", "TIMEOUT", "CRASH", "UNKNOWN_FAILURE", "ARTIFACT_FAILURE",
                       "INTERNAL_ERROR"},
                      "FAILED");
  quick["PASS"] = "COMPLETED";
  quick["CPU_FALLBACK"] = "COMPLETED_WITH_DEVIATION";
  for (const char* w : {"INSUFFICIENT_DISK", "PLAN_REFUSED", "NOT_TESTED"}) quick[w] = "NOT_TESTED";
  t["research-v2-validity"] = {{"valid", "COMPLETED"},
                               {"partial", "PARTIAL"},
                               {"failed", "FAILED"},
                               {"excluded", "EXCLUDED"},
                               {"invalidated", "INVALIDATED"}};
  t["research-memory-kind"] = {
      {"unified", "unified-memory"}, {"dedicated", "dedicated-vram"}, {"system", "system-memory-only"}};
  return t;
}

bool all_digits(const std::string& token) {
  // An empty token is not all digits, so it never indexes an array and set_pointer creates an
  // object for it.
  return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The array index a token names, or -1 when it names none below |size|.
long long array_index(const std::string& token, size_t size) {
  // Leading zeros are stripped but one digit is kept, so "007" names 7 and "000" names 0. More
  // than 18 significant digits is refused so std::stoll cannot overflow. With size 3, "2" gives 2
  // and "3" gives -1.
  if (!all_digits(token)) return -1;
  size_t i = 0;
  while (i + 1 < token.size() && token[i] == '0') ++i;  // leading zeros are accepted
  if (token.size() - i > 18) return -1;
  const long long n = std::stoll(token.substr(i));
  return n < static_cast<long long>(size) ? n : -1;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  // Skipping past the inserted text keeps a replacement from being rescanned, so "~" to "~0" ends.
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

}  // namespace

const std::map<std::string, std::map<std::string, std::string>> MAP_TABLES = make_map_tables();

// An empty pointer is the whole document and has no tokens, while "/" has one empty token. "~1" is
// decoded before "~0", so the token "~01" becomes "~1" and not "/".
std::vector<std::string> split_pointer(const std::string& pointer) {
  if (pointer.empty()) return {};
  if (pointer[0] != '/') throw TraceError("Invalid JSON Pointer: '" + pointer + "'");
  std::vector<std::string> tokens;
  size_t start = 1;
  while (true) {
    const size_t slash = pointer.find('/', start);
    std::string token = pointer.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    replace_all(token, "~1", "/");
    replace_all(token, "~0", "~");
    tokens.push_back(std::move(token));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return tokens;
}

std::string escape_token(const std::string& token) {
  std::string t = token;
  // Escapes "~" before "/", so the "~1" written for a slash is not escaped again into "~01".
  replace_all(t, "~", "~0");
  replace_all(t, "/", "~1");
  return t;
}

std::string join_pointer(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& t : tokens) out += "/" + escape_token(t);
  return out;
}

Json value_or_null(const Json& document, const std::string& pointer) {
  const Json* found = find_pointer(document, pointer);
  // A missing pointer and a stored null both come back as null.
  return found != nullptr ? *found : Json();
}

const Json* find_pointer(const Json& document, const std::string& pointer) {
  std::vector<std::string> tokens;
  // A malformed pointer is treated here as not found rather than as an error.
  try {
    tokens = split_pointer(pointer);
  } catch (const TraceError&) {
    return nullptr;
  }
  const Json* at = &document;
  for (const auto& token : tokens) {
    if (at->is_array()) {
      const long long i = array_index(token, at->size());
      if (i < 0) return nullptr;
      at = &(*at)[static_cast<size_t>(i)];
    } else if (at->is_object()) {
      // Object members are matched by the token text, so a key such as "0" works on objects.
      auto it = at->find(token);
      if (it == at->end()) return nullptr;
      at = &*it;
    } else {
      return nullptr;
    }
  }
  return at;
}

const Json& resolve_pointer(const Json& document, const std::string& pointer) {
  const Json* found = find_pointer(document, pointer);
  if (found == nullptr) throw TraceError("Pointer " + pointer + " does not resolve");
  return *found;
}

// Creates missing object members along the way; each is an array when the next token is all
// digits, otherwise an object. Array elements along the way must already exist. For example,
// "/a/0" on {} creates "a" as an empty array and then appends to it.
void set_pointer(Json& document, const std::string& pointer, Json value) {
  const std::vector<std::string> tokens = split_pointer(pointer);
  if (tokens.empty()) throw TraceError("Cannot replace the document root");
  Json* at = &document;
  for (size_t k = 0; k + 1 < tokens.size(); ++k) {
    if (at->is_array()) {
      const long long i = array_index(tokens[k], at->size());
      if (i < 0) throw TraceError("Pointer " + pointer + " does not resolve");
      at = &(*at)[static_cast<size_t>(i)];
    } else if (at->is_object()) {
      if (!at->contains(tokens[k])) {
        (*at)[tokens[k]] = all_digits(tokens[k + 1]) ? Json::array() : Json::object();
      }
      at = &(*at)[tokens[k]];
    } else {
      throw TraceError("Pointer " + pointer + " does not resolve");
    }
  }
  const std::string& last = tokens.back();
  if (at->is_array()) {
    // A last token equal to the array's size appends, so with two elements "2" pushes a third; any
    // smaller index overwrites that element.
    if (all_digits(last) && last.size() <= 18 && std::stoull(last) == at->size()) {
      at->push_back(std::move(value));
      return;
    }
    const long long i = array_index(last, at->size());
    if (i < 0) throw TraceError("Pointer " + pointer + " does not resolve");
    (*at)[static_cast<size_t>(i)] = std::move(value);
  } else if (at->is_object()) {
    // Object members are never overwritten; a second write to the same field throws.
    if (at->contains(last)) throw TraceError("Field written twice: " + pointer);
    (*at)[last] = std::move(value);
  } else {
    throw TraceError("Pointer " + pointer + " does not resolve");
  }
}

std::string canonical_json(const Json& value) { return comparison_canonical(value); }

// Renders a value for error messages: null and booleans print as None, True and False, strings and
// keys go through quote_literal, and numbers fall through to canonical JSON.
std::string literal(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::string: return quote_literal(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + literal(value[i]);
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& item : value.items()) {
        out += (first ? "" : ", ") + quote_literal(item.key()) + ": " + literal(item.value());
        first = false;
      }
      return out + "}";
    }
    default: return canonical_json(value);
  }
}

namespace {

// Arrays are renamed element by element, recursively. Only top-level keys are renamed, and values
// are copied unchanged.
Json rename(const RenameTable& table, const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(rename(table, element));
    return out;
  }
  if (!value.is_object()) throw TraceError("rename transform requires an object or a list of objects");
  std::vector<std::string> uncovered;
  Json out = Json::object();
  for (const auto& item : value.items()) {
    auto row = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.first == item.key(); });
    if (row == table.end()) uncovered.push_back(item.key());
    else out[row->second] = item.value();
  }
  // Every uncovered key is reported in one error, sorted, instead of stopping at the first.
  if (!uncovered.empty()) {
    std::sort(uncovered.begin(), uncovered.end());
    std::string list;
    for (const auto& key : uncovered) list += (list.empty() ? "" : ", ") + quote_literal(key);
    throw TraceError("Source fields not covered by rename table: [" + list + "]");
  }
  return out;
}

}  // namespace

// A transform is written as "name" or "name:table". Without a colon the table is empty, and
// identity ignores any table. For example, "map:research-memory-kind" turns "unified" into
// "unified-memory".
Json apply_transform(const std::string& transform, const Json& value) {
  const size_t colon = transform.find(':');
  const std::string name = transform.substr(0, colon);
  const std::string table = colon == std::string::npos ? "" : transform.substr(colon + 1);
  if (name == "identity") return value;
  if (name == "rename") {
    auto it = RENAME_TABLES.find(table);
    if (it == RENAME_TABLES.end()) throw TraceError("Unknown rename table: " + table);
    return rename(it->second, value);
  }
  if (name == "map") {
    auto it = MAP_TABLES.find(table);
    if (it == MAP_TABLES.end()) throw TraceError("Unknown map table: " + table);
    if (value.is_string()) {
      auto row = it->second.find(value.get_ref<const std::string&>());
      if (row != it->second.end()) return row->second;
    }
    // Reached for a non-string value as well as for a string missing from the table.
    throw TraceError("Value " + literal(value) + " not in map table " + table);
  }
  // Also reached for "adapter-constant" and "unrecorded", which take no source value.
  throw TraceError("Transform '" + transform + "' has no source to apply to");
}

// Scrubs string values at any depth; object keys and non-string scalars are kept unchanged.
Json scrub_strings(const Json& value) {
  if (value.is_string()) return scrub_text(value.get_ref<const std::string&>()).text;
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& element : value) out.push_back(scrub_strings(element));
    return out;
  }
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& item : value.items()) out[item.key()] = scrub_strings(item.value());
    return out;
  }
  return value;
}

// ---- Tracer ----

void Tracer::register_external(const std::string& name, const fs::path& path) { external_[name] = path; }

const Json& Tracer::document(const std::string& name) {
  auto cached = documents_.find(name);
  // The cache is checked first, so registering an external path for a name already loaded has no
  // effect.
  if (cached != documents_.end()) return cached->second;
  Json parsed;
  auto external = external_.find(name);
  // External documents are opened by the registered path directly, not through the run directory's
  // resolve check, but are parsed the same way.
  if (external != external_.end()) {
    std::ifstream in(external->second, std::ios::binary);
    if (!in) throw SourceError("Missing source file: " + name);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    parsed = parse_source_json(name, bytes);
  } else {
    parsed = run_.load_json(name);
  }
  return documents_.emplace(name, std::move(parsed)).first->second;
}

void Tracer::record(const std::string& field, Json from, const std::string& transform) {
  Json entry = Json::object();
  entry["field"] = field;
  entry["from"] = std::move(from);
  entry["transform"] = transform;
  entries_.push_back(std::move(entry));
}

// Resolving, transforming and writing all happen before record, so a failed take leaves no trace
// entry and no partial field.
const Json& Tracer::take(const std::string& field, const std::string& file, const std::string& pointer,
                         const std::string& transform) {
  Json value = apply_transform(transform, resolve_pointer(document(file), pointer));
  set_pointer(body_, field, std::move(value));
  record(field, file + "#" + pointer, transform);
  // Returns the transformed value as stored in the body.
  return resolve_pointer(body_, field);
}

void Tracer::constant(const std::string& field, const Json& value) {
  if (!CONSTANT_FIELDS.count(field)) throw TraceError("Adapter constants are not allowed at " + field);
  set_pointer(body_, field, value);
  // The entry's "from" is null, since the value has no source.
  record(field, nullptr, "adapter-constant");
}

void Tracer::unrecorded(const std::string& field, const std::string& note) {
  // UNKNOWN is written in place of a value, and the note is added to the entry record just pushed.
  set_pointer(body_, field, UNKNOWN);
  record(field, nullptr, "unrecorded");
  entries_.back()["note"] = note;
}

// Writes without a trace entry. Later writes below this field append to or fill within the stored
// value, but the same object field cannot be set again.
void Tracer::container(const std::string& field, Json value) { set_pointer(body_, field, std::move(value)); }

}  // namespace brisvane::evidence
