// Fuzzes the handoff-link parser: any bytes give either a 43-character id
// of the allowed characters or the one refusal, and an accepted id makes a
// link that parses to the same id.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brisvane_bench/app/handoff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const std::string id = brisvane::parse_handoff_url(text);
    if (id.size() != brisvane::HANDOFF_ID_LENGTH) std::abort();
    for (char c : id) {
      const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
      if (!ok) std::abort();
    }
    if (brisvane::parse_handoff_url("brisvane-benchmark://handoff/" + id) != id) std::abort();
  } catch (const brisvane::HandoffError& e) {
    if (std::string(e.what()) != "This is not a Brisvane benchmark link.") std::abort();
  }
  return 0;
}
