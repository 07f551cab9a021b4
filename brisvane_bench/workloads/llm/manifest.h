// Methodology manifests, model-class files and the machine-local model map.
//
// The method of a methodology run (context depth, token counts, repetitions,
// time-out, whether an accelerator is required, which model classes) lives
// in JSON files under the project's manifests directory, never in code; a
// larger context is a new manifest. models.local.json in the project root
// maps each model class to a model file on this machine; models are never
// downloaded for these runs.
//
// Failures: every loader throws ManifestError (core/errors.h) with a message
// meant for the operator:
//   - "Expected manifest file not found: <path>"
//   - "<path> is not valid JSON: <parser's description>"
//   - "manifests/<id>.json is missing required field '<member>'"
//   - "manifests/<id>.json field '<member>' must be <kind>" (a member of the
//     wrong JSON type, which would otherwise be run with a made-up value)
//   - resolve_model_path(): "No local model path configured for model class
//     '<id>'. ..." and "models.local.json points model class '<id>' at
//     '<path>', but that file does not exist on this machine."
#ifndef BRISVANE_WORKLOADS_LLM_MANIFEST_H_
#define BRISVANE_WORKLOADS_LLM_MANIFEST_H_

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace brisvane {

// A methodology manifest, <methodology id>.json. Immutable once loaded.
struct Methodology {
  std::string methodology_id;
  std::string workload;
  std::string engine;
  int64_t context = 0;  // tokens in context before each timed test (-d)
  int64_t prompt_tokens_per_test = 0;      // -p
  int64_t generation_tokens_per_test = 0;  // -n
  int64_t repetitions = 0;                 // -r
  int64_t timeout_seconds = 0;             // of the benchmark process
  bool require_accelerator = false;        // no offloaded layer: CPU_FALLBACK
  std::vector<std::string> model_classes;  // benchmarked by default, in order
};

// A model-class file, <model class id>.json. Immutable once loaded.
struct ModelClass {
  std::string model_class_id;
  std::string approx_params;
  std::string quantization_class;
};

// Model-class id -> configured path text, in the file's order.
using ModelPaths = std::vector<std::pair<std::string, std::string>>;

Methodology load_methodology(const std::string& methodology_id,
                             const std::filesystem::path& manifests_dir);
ModelClass load_model_class(const std::string& model_class_id,
                            const std::filesystem::path& manifests_dir);

// The modelPaths of <project_root>/models.local.json; empty when the file
// does not exist or has no modelPaths. Throws ManifestError when it is not
// JSON, not an object, or modelPaths is not an object of strings.
ModelPaths load_models_local(const std::filesystem::path& project_root);

// A configured path with a leading "~" (alone or before a separator)
// replaced by |home|.
std::filesystem::path expand_home(const std::string& path, const std::filesystem::path& home);

// The current user's home directory (HOME; USERPROFILE on Windows), or empty.
std::filesystem::path user_home();

// The existing regular file configured for |model_class_id|, "~" expanded
// with |home|. Throws ManifestError (no entry or an empty one; no such
// file).
std::filesystem::path resolve_model_path(const std::string& model_class_id,
                                         const ModelPaths& model_paths,
                                         const std::filesystem::path& home = user_home());

// The names without ".json" of the regular JSON files directly in
// |manifests_dir|, sorted; empty when it is not a directory.
std::vector<std::string> list_manifest_ids(const std::filesystem::path& manifests_dir);

}  // namespace brisvane

#endif  // BRISVANE_WORKLOADS_LLM_MANIFEST_H_
