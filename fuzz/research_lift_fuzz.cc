// Fuzzes the research-v2 adapter: the input is the bytes of result.json in
// a run directory with a fixed snapshot and manifest, below a research root
// whose registry reviews that result path. Detection and lifting may refuse
// the input with a value error, nothing else; whatever lifts must verify.
#include <stdlib.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "brisvane_bench/evidence/adapters/research_v2.h"
#include "brisvane_bench/evidence/trace.h"

namespace {

const char* kPreflight = R"({"adapter": {"os": "linux", "backend": "cuda"},
  "host": {"cpu": "X", "ram_gb": 64, "memory_kind": "unified", "gpu_ids": ["g1", "g2"]},
  "model": {"file_size": 1, "parameter_count": 2, "filename": "m.gguf", "path": "/m/m.gguf"},
  "argv_flags": ["-ngl", "99"]})";

// The research root; the run lies in <root>/runs/r.
std::filesystem::path research_root() {
  static const std::filesystem::path root = [] {
    char tmpl[] = "/tmp/bb-fuzz-research-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    const std::filesystem::path r(made);
    std::filesystem::create_directories(r / "runs/r");
    std::ofstream(r / "runs/r/preflight.json") << kPreflight;
    std::ofstream(r / "runs/r/manifest.json") << R"({"protocol": "p", "scientific": {"n": 1}})";
    std::ofstream(r / "experiments.json") << "{}";
    // A review of another result's bytes for this path: any lift that
    // consults it must refuse.
    std::ofstream(r / "result-reviews.json")
        << R"({"reviews": [{"path": "runs/other/result.json", "result_sha256": "00", "validity": "valid"}]})";
    return r;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ev = brisvane::evidence;
  const std::filesystem::path root = research_root();
  const std::filesystem::path dir = root / "runs/r";
  std::ofstream(dir / "result.json", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  try {
    ev::ReadOnlyRunDirectory run(dir);
    if (!ev::research_v2::detect(run)) return 0;
    const brisvane::Json envelope = ev::research_v2::lift(dir);
    if (!ev::verify_trace(envelope, dir, root).empty()) std::abort();
  } catch (const brisvane::ValueError&) {
  }
  return 0;
}
