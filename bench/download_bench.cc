// Downloading one large artifact through the fetcher, as the store does:
// 1 MiB pieces written to a file. Run by bench/download.sh, which starts a
// loopback server and compares with `curl -o` from the same server; without
// BB_DOWNLOAD_URL the benchmark is skipped.
//
//   BB_DOWNLOAD_URL  http://127.0.0.1:<port>/<file>  (plain HTTP on loopback)
//   BB_DOWNLOAD_OUT  where to write the body (default /dev/null)
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "brisvane_bench/artifacts/catalogue.h"
#include "brisvane_bench/artifacts/fetch.h"

namespace {

using brisvane::artifacts::Catalogue;
using brisvane::artifacts::HttpsFetcher;

void BM_FetchToFile(benchmark::State& state) {
  const char* url = std::getenv("BB_DOWNLOAD_URL");
  if (!url || !*url) {
    state.SkipWithError("BB_DOWNLOAD_URL is not set (see bench/download.sh)");
    return;
  }
  const char* out_env = std::getenv("BB_DOWNLOAD_OUT");
  const char* out_path = out_env && *out_env ? out_env : "/dev/null";
  Catalogue catalogue("bench", std::string(64, '0'), {}, {});
  HttpsFetcher fetcher(catalogue, 60.0, /*allow_loopback_http=*/true);
  std::vector<char> piece(1 << 20);
  int64_t total = 0;
  for (auto _ : state) {
    FILE* out = std::fopen(out_path, "wb");
    if (!out) {
      state.SkipWithError("cannot open the output file");
      return;
    }
    auto response = fetcher.open_range(url, 0);
    while (size_t n = response.stream->read(piece.data(), piece.size())) {
      std::fwrite(piece.data(), 1, n, out);
      total += static_cast<int64_t>(n);
    }
    response.stream->close();
    std::fclose(out);
  }
  state.SetBytesProcessed(total);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_mib"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_FetchToFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
