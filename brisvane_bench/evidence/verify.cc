// verify_trace: re-derives every traced body value from the sealed sources.
#include <fstream>
#include <unordered_set>

#include "brisvane_bench/evidence/trace.h"

namespace brisvane::evidence {
namespace {

// Returns nullptr rather than throwing when |object| is not an object, lacks |key| or holds a
// non-string there, so a malformed item reads the same as an absent member.
const std::string* string_member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A missing or non-array member gives a static empty array, so callers' loops run zero times; the
// returned reference stays valid for the life of the program.
const Json& array_member(const Json& object, const char* key) {
  static const Json empty = Json::array();
  if (!object.is_object()) return empty;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : empty;
}

// The label each adapter writes at the constant fields. An adapter constant
// has no source to re-read, so without this a changed label would pass.
const std::map<std::string, std::string>& adapter_labels() {
  // Keyed by /source/adapter/id; an id that is not in this table gets no label check, only the
  // CONSTANT_FIELDS restriction.
  static const std::map<std::string, std::string> labels = {
      {"quick-v1", "llm-throughput"}, {"standard-ai-v0.1", "llm-throughput"}, {"research-v2", "llm-inference-trials"}};
  return labels;
}

// The sources an envelope lists, and their parsed documents.
struct Sources {
  // Borrowed from verify_trace, which owns both this and the Sources value.
  ReadOnlyRunDirectory& run;
  std::string adapter;  // /source/adapter/id, empty when absent
  // Every name from /source/files, including items that were otherwise malformed but still had a
  // name.
  std::set<std::string> listed;
  // Absolute paths under external_root, filled only when a root was given; load() looks here
  // before |listed|, so a name in both is read from the external path.
  std::map<std::string, fs::path> external;
  // Each source is parsed at most once per verification.
  std::map<std::string, Json> parsed;

  // Cache first, then external files read whole in binary mode, then listed run files; any other
  // name throws TraceError. The load happens only after the lookups, so a failed parse caches
  // nothing.
  const Json& load(const std::string& name) {
    auto cached = parsed.find(name);
    if (cached != parsed.end()) return cached->second;
    Json doc;
    auto ext = external.find(name);
    if (ext != external.end()) {
      std::ifstream in(ext->second, std::ios::binary);
      if (!in) throw SourceError("Missing source file: " + name);
      doc = parse_source_json(name, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
    } else if (listed.count(name)) {
      doc = run.load_json(name);
    } else {
      throw TraceError("Trace references a file not listed in source: " + name);
    }
    // The name was not cached, so emplace inserts; std::map keeps element addresses stable, so
    // references returned earlier stay valid after later loads.
    return parsed.emplace(name, std::move(doc)).first->second;
  }
};

// Lists each file name and compares its recorded sha256 and sizeBytes with what the run directory
// reports now. An item that has a name but lacks sha256 or size yields two problems, "Malformed"
// and "changed".
void check_files(const Json& source, Sources& sources, std::vector<std::string>& problems) {
  const Json& files = array_member(source, "files");
  for (size_t i = 0; i < files.size(); ++i) {
    const Json& item = files[i];
    const std::string* name = string_member(item, "name");
    const std::string* sha = string_member(item, "sha256");
    const Json* size = item.is_object() && item.contains("sizeBytes") ? &item["sizeBytes"] : nullptr;
    if (!name || !sha || !size || !size->is_number_integer()) {
      problems.push_back("Malformed source file item: /source/files/" + std::to_string(i));
      // Only nameless items are skipped; a named malformed item is still listed and described.
      if (!name) continue;
    }
    sources.listed.insert(*name);
    try {
      const SourceFile now = sources.run.describe(*name);
      // The sign test runs before get<uint64_t>, so a negative recorded size never wraps to a huge
      // unsigned value and can never match.
      const bool same = sha && *sha == now.sha256 && size && size->is_number_integer() &&
                        size->get<int64_t>() >= 0 && size->get<uint64_t>() == now.size_bytes;
      if (!same) problems.push_back("Source file changed since lifting: " + *name);
    } catch (const SourceError& e) {
      problems.push_back(e.what());
    }
  }
}

// Each external item needs |root|; its path is registered in |sources| even when the digest
// differs, so trace entries that cite it can still be re-derived.
void check_external(const Json& source, const std::optional<fs::path>& root, Sources& sources,
                    std::vector<std::string>& problems) {
  const Json& files = array_member(source, "externalFiles");
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string* name = string_member(files[i], "name");
    const std::string* sha = string_member(files[i], "sha256");
    if (!name) {
      problems.push_back("Malformed external file item: /source/externalFiles/" + std::to_string(i));
      continue;
    }
    if (!root) {
      problems.push_back("External source " + *name + " needs external_root to verify");
      continue;
    }
    const fs::path p = fs::absolute(*root / *name);
    sources.external[*name] = p;
    std::string digest;
    try {
      // A failed hash leaves |digest| empty, which the next test reports as changed or missing.
      digest = sha256_of_file(p);
    } catch (const SourceError&) {
    }
    if (digest.empty() || !sha || digest != *sha) {
      problems.push_back("External source changed or missing: " + *name);
    }
  }
}

// Steps 5.2-5.8 for one entry whose field resolved to |actual|.
void check_entry(const Json& entry, const std::string& field, const Json& actual, Sources& sources,
                 std::vector<std::string>& problems) {
  const std::string* transform_text = string_member(entry, "transform");
  if (!transform_text) {
    problems.push_back("Malformed trace entry at " + field + ": no transform");
    return;
  }
  // Working copy; the untouched text is kept for the unknown-transform message.
  std::string transform = *transform_text;
  bool scrubbed = false;
  // "scrub:" marks a body value that was scrubbed after transforming; the prefix is removed here
  // and scrub_strings is applied to the expected value later. Example: "scrub:rename:x" gives
  // transform "rename:x" and name "rename".
  if (transform.compare(0, 6, "scrub:") == 0) {
    transform = transform.substr(6);
    scrubbed = true;
  }
  // The part before the first ':', or the whole text when there is none.
  const std::string name = transform.substr(0, transform.find(':'));
  if (name == "adapter-constant") {
    if (!CONSTANT_FIELDS.count(field)) {
      problems.push_back("Adapter constant at a fact field: " + field);
      return;
    }
    auto label = adapter_labels().find(sources.adapter);
    // Compares the body value with the label string, so a non-string value also differs.
    if (label != adapter_labels().end() && actual != label->second) {
      problems.push_back("Adapter constant differs from the adapter's label at " + field);
    }
    return;
  }
  // An unrecorded entry passes only when the body holds exactly the string "UNKNOWN" and the entry
  // has a non-empty note.
  if (name == "unrecorded") {
    if (!actual.is_string() || actual.get_ref<const std::string&>() != UNKNOWN) {
      problems.push_back("Unrecorded field is not UNKNOWN: " + field);
    }
    const std::string* note = string_member(entry, "note");
    if (!note || note->empty()) problems.push_back("Unrecorded field lacks a reason: " + field);
    return;
  }
  if (name != "identity" && name != "rename" && name != "map") {
    problems.push_back("Unknown transform '" + *transform_text + "' at " + field);
    return;
  }
  const std::string* from_text = string_member(entry, "from");
  const std::string from = from_text ? *from_text : "";
  const size_t hash = from.find('#');
  const std::string file = from.substr(0, hash);
  const std::string pointer = hash == std::string::npos ? "" : from.substr(hash + 1);
  Json expected;
  try {
    // Load, pointer and transform failures caught here as ValueError become one problem prefixed
    // by the field.
    expected = apply_transform(transform, resolve_pointer(sources.load(file), pointer));
  } catch (const ValueError& e) {
    problems.push_back(field + ": " + e.what());
    return;
  }
  if (scrubbed) expected = scrub_strings(expected);
  // Both sides are compared in canonical form, so key order and whitespace do not count as
  // differences.
  if (canonical_json(expected) != canonical_json(actual)) {
    problems.push_back("Value differs from source at " + field + " (from " + from + ")");
  }
}

// Scalars and empty containers are leaves; tokens go in raw and join_pointer escapes them.
// Example: {"a":{"b":1,"c":[]}} gives "/a/b" and "/a/c".
void collect_leaves(const Json& node, std::vector<std::string>& path, std::vector<std::string>& leaves) {
  const bool container = node.is_object() || node.is_array();
  if (!container || node.empty()) {
    leaves.push_back(join_pointer(path));
    return;
  }
  if (node.is_object()) {
    for (const auto& item : node.items()) {
      path.push_back(item.key());
      collect_leaves(item.value(), path, leaves);
      path.pop_back();
    }
  } else {
    for (size_t i = 0; i < node.size(); ++i) {
      path.push_back(std::to_string(i));
      collect_leaves(node[i], path, leaves);
      path.pop_back();
    }
  }
}

// A leaf is covered by an exact field or by any ancestor pointer cut at a '/'. Example: "/a/b/0"
// checks "", "/a" and "/a/b"; "/ab" does not cover "/abc", and a field "" covers every leaf.
bool covered(const std::string& leaf, const std::unordered_set<std::string>& fields) {
  if (fields.count(leaf)) return true;
  for (size_t i = 0; i < leaf.size(); ++i) {
    if (leaf[i] == '/' && fields.count(leaf.substr(0, i))) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> verify_trace(const Json& envelope, const fs::path& run_dir,
                                      const std::optional<fs::path>& external_root) {
  // The run directory is opened before the envelope is examined at all.
  ReadOnlyRunDirectory run(run_dir);
  std::vector<std::string> problems;
  if (!envelope.is_object()) return {"Envelope is not a JSON object"};
  Sources sources{run, {}, {}, {}, {}};
  // A missing "source" acts as an empty object, so no files are listed and every traced load fails
  // as unlisted.
  const Json source = envelope.contains("source") ? envelope["source"] : Json::object();
  if (const Json* adapter = find_pointer(source, "/adapter/id"); adapter && adapter->is_string()) {
    sources.adapter = adapter->get<std::string>();
  }
  // Files come before external ones; an external name registered later still takes precedence in
  // load().
  check_files(source, sources, problems);
  check_external(source, external_root, sources, problems);

  // The body is every top-level key outside METADATA_KEYS; trace fields are pointers into this
  // object.
  Json body = Json::object();
  for (const auto& item : envelope.items()) {
    if (!METADATA_KEYS.count(item.key())) body[item.key()] = item.value();
  }
  // After this report, array_member yields an empty trace, so every body leaf is then reported as
  // untraced.
  if (envelope.contains("trace") && !envelope["trace"].is_array()) problems.push_back("Malformed trace: not an array");
  const Json& trace = array_member(envelope, "trace");
  std::unordered_set<std::string> fields;
  for (size_t i = 0; i < trace.size(); ++i) {
    const std::string* field = string_member(trace[i], "field");
    if (!field) {
      problems.push_back("Malformed trace entry: /trace/" + std::to_string(i));
      continue;
    }
    // Recorded before the existence check, so even a field missing from the body counts toward
    // coverage.
    fields.insert(*field);
    const Json* actual = find_pointer(body, *field);
    if (!actual) {
      problems.push_back("Traced field missing from envelope: " + *field);
      continue;
    }
    check_entry(trace[i], *field, *actual, sources, problems);
  }

  // Skipped for an empty body, which collect_leaves would otherwise report as the leaf "".
  if (!body.empty()) {
    std::vector<std::string> path, leaves;
    collect_leaves(body, path, leaves);
    for (const auto& leaf : leaves) {
      if (!covered(leaf, fields)) problems.push_back("Untraced (possibly invented) field: " + leaf);
    }
  }
  return problems;
}

}  // namespace brisvane::evidence
