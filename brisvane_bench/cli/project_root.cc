#include "brisvane_bench/cli/project_root.h"

namespace brisvane {

namespace fs = std::filesystem;

fs::path project_root(const ParsedArgs& args) {
  if (!args.project_root || args.project_root->empty()) return fs::current_path();
  // weakly_canonical resolves the links of the part that exists, so a root
  // that is yet to be created still has an absolute answer.
  return fs::weakly_canonical(fs::absolute(*args.project_root));
}

fs::path manifests_dir(const ParsedArgs& args) { return project_root(args) / "manifests"; }

fs::path results_dir(const ParsedArgs& args) { return project_root(args) / "results"; }

}  // namespace brisvane
