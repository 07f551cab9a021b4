// identify_model_file() on the file named by BB_MODEL_FILE: one pass per
// iteration, so that /usr/bin/time's peak resident size is the memory one
// identification needs. bench/model_identity.sh compares it with sha256sum.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "brisvane_bench/workloads/llm/model_identity.h"

namespace {

void BM_IdentifyModelFile(benchmark::State& state) {
  const char* path = std::getenv("BB_MODEL_FILE");
  if (path == nullptr || *path == '\0') {
    state.SkipWithError("BB_MODEL_FILE is not set (see bench/model_identity.sh)");
    return;
  }
  int64_t total = 0;
  for (auto _ : state) {
    brisvane::ModelFile m = brisvane::identify_model_file(path);
    benchmark::DoNotOptimize(m.sha256);
    total += static_cast<int64_t>(m.size_bytes);
  }
  state.SetBytesProcessed(total);
}
BENCHMARK(BM_IdentifyModelFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
