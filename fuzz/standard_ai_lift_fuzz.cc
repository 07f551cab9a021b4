// Fuzzes the standard-ai-v0.1 adapter: the input is the bytes of result.json
// in an otherwise complete methodology run directory. Detection and lifting
// may refuse the input with a value error, nothing else; whatever lifts must
// verify against the same directory.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "brisvane_bench/evidence/adapters/standard_ai_v01.h"
#include "brisvane_bench/evidence/trace.h"

namespace {

std::filesystem::path run_directory() {
  static const std::filesystem::path dir = [] {
    char tmpl[] = "/tmp/bb-fuzz-v01-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    for (const char* name : {"manifest.json", "system.json", "llama-bench.json", "stdout.log", "stderr.log"}) {
      std::ofstream(std::filesystem::path(made) / name) << "{}\n";
    }
    return std::filesystem::path(made);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ev = brisvane::evidence;
  const std::filesystem::path dir = run_directory();
  std::ofstream(dir / "result.json", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    ev::ReadOnlyRunDirectory run(dir);
    if (!ev::standard_ai_v01::detect(run)) return 0;
    const brisvane::Json envelope = ev::standard_ai_v01::lift(dir);
    if (!ev::verify_trace(envelope, dir).empty()) std::abort();
  } catch (const brisvane::ValueError&) {
  }
  return 0;
}
