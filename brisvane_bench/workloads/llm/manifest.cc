/*
 * Loads methodology and model-class manifests from JSON files into plain structs, reads the
 * machine-local model map, and resolves a configured model path to an existing file. Each manifest
 * load opens one file through ManifestReader. Its typed getters look up a member, check its JSON
 * type and throw ManifestError naming the file and member on the first mismatch. Read failures and
 * parse failures are both rethrown as ManifestError. load_models_local returns the id-to-path
 * pairs that resolve_model_path searches, expanding "~" with user_home() before checking that the
 * file exists.
 */
#include "brisvane_bench/workloads/llm/manifest.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/json.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

// The error_code overload turns a missing path or a failed status query into false instead of an
// exception.
bool regular_file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Both failure kinds become ManifestError, so callers catch one type; the read error keeps its own
// message, while the parse error is prefixed with the path.
Json read_json_file(const fs::path& path) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const FileError& e) {
    throw ManifestError(e.what());
  }
  try {
    return parse_json(text);
  } catch (const JsonError& e) {
    throw ManifestError(path.string() + " is not valid JSON: " + e.what());
  }
}

// The members of one manifest file, checked on the way out.
class ManifestReader {
 public:
  // name_ always reads "manifests/<id>.json", whatever manifests_dir is: id "q" under "/x/m" reads
  // "/x/m/q.json", but member errors say "manifests/q.json". Only the not-found message shows the
  // full path.
  ManifestReader(const std::string& id, const fs::path& manifests_dir)
      : name_("manifests/" + id + ".json") {
    fs::path path = manifests_dir / (id + ".json");
    if (!regular_file_exists(path)) throw ManifestError("Expected manifest file not found: " + path.string());
    doc_ = read_json_file(path);
    // A top-level array or scalar is rejected here, so every later find() runs on an object.
    if (!doc_.is_object()) throw ManifestError(name_ + " must hold a JSON object");
  }

  std::string text(const char* member) {
    const Json& v = require(member);
    if (!v.is_string()) wrong(member, "a string");
    return v.get<std::string>();
  }
  int64_t integer(const char* member) {
    const Json& v = require(member);
    // A non-integral number fails the first test. An unsigned value above INT64_MAX is rejected
    // before the signed conversion, so an oversized count is reported instead of being read as a
    // different number.
    if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
      wrong(member, "an integer");
    }
    return v.get<int64_t>();
  }
  bool boolean(const char* member) {
    const Json& v = require(member);
    if (!v.is_boolean()) wrong(member, "true or false");
    return v.get<bool>();
  }
  std::vector<std::string> texts(const char* member) {
    const Json& v = require(member);
    std::vector<std::string> out;
    // The first element that is not a string rejects the whole member; no partial list is
    // returned.
    if (!v.is_array()) wrong(member, "an array of strings");
    for (const Json& item : v) {
      if (!item.is_string()) wrong(member, "an array of strings");
      out.push_back(item.get<std::string>());
    }
    return out;
  }

 private:
  const Json& require(const char* member) {
    auto it = doc_.find(member);
    if (it == doc_.end()) {
      throw ManifestError(name_ + " is missing required field '" + member + "'");
    }
    return *it;
  }
  // Because this never returns, each getter can go straight on to get<> after its check.
  [[noreturn]] void wrong(const char* member, const char* kind) {
    throw ManifestError(name_ + " field '" + member + "' must be " + kind);
  }

  std::string name_;
  Json doc_;
};

}  // namespace

Methodology load_methodology(const std::string& methodology_id, const fs::path& manifests_dir) {
  ManifestReader r(methodology_id, manifests_dir);
  Methodology m;
  // Members are taken in the file's documented order so that the first
  // missing one is the one reported.
  m.methodology_id = r.text("methodologyId");
  m.workload = r.text("workload");
  m.engine = r.text("engine");
  m.context = r.integer("context");
  m.prompt_tokens_per_test = r.integer("promptTokensPerTest");
  m.generation_tokens_per_test = r.integer("generationTokensPerTest");
  m.repetitions = r.integer("repetitions");
  m.timeout_seconds = r.integer("timeoutSeconds");
  m.require_accelerator = r.boolean("requireAccelerator");
  m.model_classes = r.texts("modelClasses");
  return m;
}

ModelClass load_model_class(const std::string& model_class_id, const fs::path& manifests_dir) {
  ManifestReader r(model_class_id, manifests_dir);
  ModelClass c;
  c.model_class_id = r.text("modelClassId");
  c.approx_params = r.text("approxParams");
  c.quantization_class = r.text("quantizationClass");
  return c;
}

// A missing file means no paths are configured, which is not an error. An exists() failure that
// sets ec also counts as missing.
ModelPaths load_models_local(const fs::path& project_root) {
  fs::path path = project_root / "models.local.json";
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  Json doc = read_json_file(path);
  if (!doc.is_object()) throw ManifestError(path.string() + " must hold a JSON object");
  auto it = doc.find("modelPaths");
  if (it == doc.end()) return {};
  if (!it->is_object()) {
    throw ManifestError(path.string() + ": modelPaths must map model-class ids to file paths");
  }
  ModelPaths paths;
  for (const auto& [id, value] : it->items()) {
    if (!value.is_string()) {
      throw ManifestError(path.string() + ": modelPaths[\"" + id + "\"] must be a file path string");
    }
    paths.emplace_back(id, value.get<std::string>());
  }
  return paths;
}

// An unset variable gives an empty path. expand_home then turns "~/m.gguf" into the relative
// "m.gguf".
fs::path user_home() {
#ifdef _WIN32
  const char* home = std::getenv("USERPROFILE");
#else
  const char* home = std::getenv("HOME");
#endif
  return home != nullptr ? fs::path(home) : fs::path();
}

fs::path expand_home(const std::string& path, const fs::path& home) {
  if (path == "~") return home;
  // Only "~" alone, or "~" followed by "/" or "\\", is expanded, so "~user/x" stays literal. With
  // home "/home/u", "~/models/a.gguf" becomes "/home/u/models/a.gguf".
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
    return home / path.substr(2);
  }
  return fs::path(path);
}

fs::path resolve_model_path(const std::string& model_class_id, const ModelPaths& model_paths,
                            const fs::path& home) {
  // If an id appears more than once, the first entry in the file's order wins.
  auto it = std::find_if(model_paths.begin(), model_paths.end(),
                         [&](const auto& entry) { return entry.first == model_class_id; });
  // An entry holding an empty string is reported the same way as no entry.
  if (it == model_paths.end() || it->second.empty()) {
    throw ManifestError("No local model path configured for model class '" + model_class_id +
                        "'. Copy models.local.json.example to models.local.json and set modelPaths[\"" +
                        model_class_id +
                        "\"] to an existing .gguf file on this machine. Brisvane Vesk never downloads "
                        "models automatically.");
  }
  fs::path path = expand_home(it->second, home);
  if (!regular_file_exists(path)) {
    throw ManifestError("models.local.json points model class '" + model_class_id + "' at '" +
                        path.string() + "', but that file does not exist on this machine.");
  }
  return path;
}

std::vector<std::string> list_manifest_ids(const fs::path& manifests_dir) {
  std::vector<std::string> ids;
  std::error_code ec;
  if (!fs::is_directory(manifests_dir, ec)) return ids;
  // Constructed with ec, the iterator equals end on failure, so the loop does nothing.
  for (const fs::directory_entry& entry : fs::directory_iterator(manifests_dir, ec)) {
    const fs::path& p = entry.path();
    std::error_code type_ec;
    // The extension comparison is exact, so "a.json.bak" and "a.JSON" are skipped. The stem of
    // "a.b.json" is "a.b".
    if (p.extension() == ".json" && entry.is_regular_file(type_ec)) ids.push_back(p.stem().string());
  }
  // Sorting makes the result independent of directory iteration order.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace brisvane
