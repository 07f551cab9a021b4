/*
 * Keeps, in one function-local static built on first call, the list of every stable artifact error
 * code with the base's code first, returned by reference.
 */
#include "brisvane_bench/artifacts/errors.h"

namespace brisvane::artifacts {

const std::vector<std::string>& all_artifact_error_codes() {
  static const std::vector<std::string> codes = {
      "ARTIFACT_ERROR",        CatalogueError::kCode,     NotInCatalogue::kCode,
      AutoDownloadNotAllowed::kCode, SourceNotAllowed::kCode, DownloadFailed::kCode,
      SizeMismatch::kCode,     HashMismatch::kCode,       CacheCorrupt::kCode,
      OfflineUnavailable::kCode, UnsafeArchive::kCode,    ContentsMismatch::kCode,
      AcquisitionBusy::kCode,
  };
  return codes;
}

}  // namespace brisvane::artifacts
