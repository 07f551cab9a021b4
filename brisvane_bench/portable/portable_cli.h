// The portable bundle's entry: prove the bundle intact, run the
// standard-ai-v0.1 methodology through the ordinary command line with the
// bundle root as the project root, and pack the run directories it created
// into one ZIP archive the operator can hand back.
//
// Exit statuses of portable_main():
//   2  usage (first argument not "run"), or an integrity failure of the
//      bundle or of a model; nothing has run.
//   1  an unexpected failure: results/ missing or unreadable (after the
//      integrity checks, before the run), a file that exists but cannot be
//      read, an archive that cannot be written. The description is printed
//      as "brisvane-portable: error: {description}" on standard error.
//   otherwise the methodology run's own status.
#ifndef BRISVANE_PORTABLE_PORTABLE_CLI_H_
#define BRISVANE_PORTABLE_PORTABLE_CLI_H_

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "brisvane_bench/core/ids.h"

namespace brisvane {

inline constexpr const char* PORTABLE_METHODOLOGY = "standard-ai-v0.1";

// Every effect of the entry, so that tests drive it without a real run.
struct PortableEnv {
  std::filesystem::path bundle_root;  // absolute
  // The command line (cli_main): arguments without the program name, the
  // exit status back.
  std::function<int(const std::vector<std::string>&)> command_line;
  Clock now;  // names the archive
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The bundle root of an installed program: the parent of the folder that
// holds the executable (<root>/program/brisvane-portable).
std::filesystem::path bundle_root_of(const std::filesystem::path& executable);

// The real entry's effects: the ordinary command line run in this process
// with the bundle's llama/ first on the search path (so the methodology's
// llama-bench is the bundle's) and the bundle root as the working folder (so
// models.local.json's "models/<file>" names the bundle's models), the system
// clock, standard output and standard error.
PortableEnv default_portable_env(const std::filesystem::path& bundle_root);

// The entry: |args| without the program name. See the statuses above.
int portable_main(const std::vector<std::string>& args, const PortableEnv& env);

// Writes results/result-bundle-{compact stamp of |now|}.zip below |root|:
// deflate, every regular file of each results/<dir> of |run_dirs| in path
// order, named by its "/"-separated path relative to |root|. The archive is
// written beside its final name and renamed over it, so an archive of the
// same name is replaced whole. Returns its path. Throws FileError,
// std::filesystem::filesystem_error or std::runtime_error (the archive
// library's message); no partial archive is left behind.
std::filesystem::path write_result_archive(const std::filesystem::path& root,
                                           const std::vector<std::string>& run_dirs, SystemTime now);

}  // namespace brisvane

#endif  // BRISVANE_PORTABLE_PORTABLE_CLI_H_
