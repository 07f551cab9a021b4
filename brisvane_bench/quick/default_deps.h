// The effects of a real Quick run: the verified artifact store on the cache
// root, the hardware probe of this machine, and progress events that include
// the store's download reports.
#ifndef BRISVANE_QUICK_DEFAULT_DEPS_H_
#define BRISVANE_QUICK_DEFAULT_DEPS_H_

#include <filesystem>
#include <functional>
#include <memory>

#include "brisvane_bench/artifacts/catalogue.h"
#include "brisvane_bench/artifacts/store.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/quick/quick_run.h"

namespace brisvane {

// QuickDeps holds the store by pointer; this keeps the store alive beside it.
struct DefaultDeps {
  std::unique_ptr<artifacts::ArtifactStore> store;
  QuickDeps deps;
};

// Creates |cache_root| (with parents), the ArtifactStore on it with
// |catalogue| and |offline|, and QuickDeps with that store, the real probe,
// the cache root as the disk root, |progress| (or a receiver that drops
// events), one system clock shared by the run and the store, and the
// defaults of run_quick for everything else. Each download
// report of the store becomes a "downloading" event with artifactId,
// doneBytes and totalBytes.
DefaultDeps default_deps(const std::filesystem::path& cache_root,
                         const artifacts::Catalogue& catalogue, bool offline,
                         std::function<void(const Json& event)> progress = nullptr);

}  // namespace brisvane

#endif  // BRISVANE_QUICK_DEFAULT_DEPS_H_
