// Fuzzes the upload-code parser: any bytes are either a code or the one
// refusal, and the refusal is one fixed text that never repeats the input. A parsed code prints
// without its token and parses again to the same code.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "brisvane_bench/upload/upload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const brisvane::upload::UploadCode code = brisvane::upload::parse_upload_code(text);
    if (code.session_id().size() != 36 || code.token().size() != 43) std::abort();
    if (code.printable().find(code.token()) != std::string::npos) std::abort();
    const auto again = brisvane::upload::parse_upload_code(code.session_id() + "." + code.token());
    if (again.token() != code.token() || again.session_id() != code.session_id()) std::abort();
  } catch (const brisvane::UploadRefused& e) {
    // One fixed text, so nothing of the input can ever show.
    if (std::string(e.what()) != "That is not a Brisvane upload code (expected <session>.<token> from " +
                                     brisvane::upload::default_site() + ").") {
      std::abort();
    }
  }
  return 0;
}
