// Fuzzes the reading of llama-bench's version and backend log: any text
// gives the four members, each a non-empty string, and never throws.
#include <cstdint>
#include <string>

#include "brisvane_bench/system/software.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const brisvane::Json r = brisvane::parse_llama_bench_version(text);
  if (r.size() != 4) __builtin_trap();
  for (const auto& [key, value] : r.items()) {
    if (!value.is_string() || value.get<std::string>().empty()) __builtin_trap();
  }
  return 0;
}
