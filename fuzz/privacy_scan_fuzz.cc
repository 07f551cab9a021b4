// Fuzzes the privacy scan: the input is used as a JSON document when it
// parses, and otherwise as one string value inside an envelope.
#include <cstdint>
#include <string>
#include <vector>

#include "brisvane_bench/core/json.h"
#include "brisvane_bench/evidence/privacy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> ids = {"alice", "lab-box"};
  brisvane::Json envelope;
  try {
    envelope = brisvane::parse_json(text);
  } catch (const brisvane::ValueError&) {
    envelope = brisvane::Json::object({{"outcome", {{"reason", text}}}});
  }
  brisvane::evidence::scan(envelope, ids);
  return 0;
}
