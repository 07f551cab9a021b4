// Hashing a large file (sha256_file, as the store re-verifies artifacts) and
// extracting a runtime archive (extract_tar_gz, then the contents manifest,
// as materialize_runtime does). Run by bench/hash_extract.sh, which builds
// the inputs and compares with `sha256sum` and `bsdtar -xf`; a benchmark
// whose input variable is unset is skipped.
//
//   BB_HASH_FILE     the file to hash
//   BB_EXTRACT_TGZ   the tar.gz to extract
//   BB_EXTRACT_DIR   an empty scratch directory to extract into (removed
//                    and recreated before every iteration)
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "brisvane_bench/artifacts/archive.h"
#include "brisvane_bench/core/files.h"

namespace {

namespace fs = std::filesystem;

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

void BM_Sha256File(benchmark::State& state) {
  const char* path = env("BB_HASH_FILE");
  if (!path) {
    state.SkipWithError("BB_HASH_FILE is not set (see bench/hash_extract.sh)");
    return;
  }
  int64_t total = 0;
  for (auto _ : state) {
    brisvane::FileDigest d = brisvane::sha256_file(path);
    benchmark::DoNotOptimize(d.sha256);
    total += static_cast<int64_t>(d.size);
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_Sha256File)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void extract_once(benchmark::State& state, bool with_manifest) {
  const char* archive = env("BB_EXTRACT_TGZ");
  const char* scratch = env("BB_EXTRACT_DIR");
  if (!archive || !scratch) {
    state.SkipWithError("BB_EXTRACT_TGZ or BB_EXTRACT_DIR is not set (see bench/hash_extract.sh)");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    state.ResumeTiming();
    brisvane::artifacts::extract_tar_gz(archive, scratch);
    if (with_manifest) benchmark::DoNotOptimize(brisvane::artifacts::contents_manifest(scratch).digest);
  }
}

// Extraction alone, the work `bsdtar -xf` does.
void BM_ExtractTarGz(benchmark::State& state) { extract_once(state, false); }
BENCHMARK(BM_ExtractTarGz)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

// Extraction plus the contents digest of the tree, as a first materialize.
void BM_ExtractAndDigest(benchmark::State& state) { extract_once(state, true); }
BENCHMARK(BM_ExtractAndDigest)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
