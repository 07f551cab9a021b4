// Where doctor, run and evidence lift find the project's manifests and
// results. quick, upload, validate, evidence verify and evidence report never
// consult the project root.
#ifndef BRISVANE_CLI_PROJECT_ROOT_H_
#define BRISVANE_CLI_PROJECT_ROOT_H_

#include <filesystem>

#include "brisvane_bench/cli/args.h"

namespace brisvane {

// --project-root made absolute with symbolic links resolved, when given and
// not empty; otherwise the current working directory.
std::filesystem::path project_root(const ParsedArgs& args);
// <project root>/manifests
std::filesystem::path manifests_dir(const ParsedArgs& args);
// <project root>/results
std::filesystem::path results_dir(const ParsedArgs& args);

}  // namespace brisvane

#endif  // BRISVANE_CLI_PROJECT_ROOT_H_
