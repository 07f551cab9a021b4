// The artifact error taxonomy.
//
// Every failure to provide a pinned artifact is an ArtifactError (declared
// in core/errors.h) with a stable code() that ends up in stored run results.
// The codes never change between versions. as_evidence() (on the base)
// gives {"code", "artifactId" (null when none), "message"}.
//
//   class                  code
//   ---------------------- -----------------------------
//   ArtifactError          ARTIFACT_ERROR (never raised directly)
//   CatalogueError         CATALOGUE_INVALID
//   NotInCatalogue         ARTIFACT_NOT_IN_CATALOGUE
//   AutoDownloadNotAllowed AUTO_DOWNLOAD_NOT_ALLOWED
//   SourceNotAllowed       SOURCE_URL_NOT_ALLOWED
//   DownloadFailed         DOWNLOAD_FAILED
//   SizeMismatch           SIZE_MISMATCH
//   HashMismatch           HASH_MISMATCH
//   CacheCorrupt           CACHE_CORRUPT
//   OfflineUnavailable     OFFLINE_UNAVAILABLE
//   UnsafeArchive          UNSAFE_ARCHIVE
//   ContentsMismatch       ARCHIVE_CONTENTS_MISMATCH
//   AcquisitionBusy        ACQUISITION_IN_PROGRESS
//
// Each class is constructed as ArtifactError is: (message, optional id).
#ifndef BRISVANE_ARTIFACTS_ERRORS_H_
#define BRISVANE_ARTIFACTS_ERRORS_H_

#include <string>
#include <vector>

#include "brisvane_bench/core/errors.h"

namespace brisvane::artifacts {

using brisvane::ArtifactError;

#define BRISVANE_ARTIFACT_ERROR(Name, Code)                     \
  class Name : public ArtifactError {                           \
   public:                                                      \
    using ArtifactError::ArtifactError;                         \
    static constexpr const char* kCode = Code;                  \
    const char* code() const override { return kCode; }         \
  }

BRISVANE_ARTIFACT_ERROR(CatalogueError, "CATALOGUE_INVALID");
BRISVANE_ARTIFACT_ERROR(NotInCatalogue, "ARTIFACT_NOT_IN_CATALOGUE");
BRISVANE_ARTIFACT_ERROR(AutoDownloadNotAllowed, "AUTO_DOWNLOAD_NOT_ALLOWED");
BRISVANE_ARTIFACT_ERROR(SourceNotAllowed, "SOURCE_URL_NOT_ALLOWED");
BRISVANE_ARTIFACT_ERROR(DownloadFailed, "DOWNLOAD_FAILED");
BRISVANE_ARTIFACT_ERROR(SizeMismatch, "SIZE_MISMATCH");
BRISVANE_ARTIFACT_ERROR(HashMismatch, "HASH_MISMATCH");
BRISVANE_ARTIFACT_ERROR(CacheCorrupt, "CACHE_CORRUPT");
BRISVANE_ARTIFACT_ERROR(OfflineUnavailable, "OFFLINE_UNAVAILABLE");
BRISVANE_ARTIFACT_ERROR(UnsafeArchive, "UNSAFE_ARCHIVE");
BRISVANE_ARTIFACT_ERROR(ContentsMismatch, "ARCHIVE_CONTENTS_MISMATCH");
BRISVANE_ARTIFACT_ERROR(AcquisitionBusy, "ACQUISITION_IN_PROGRESS");

#undef BRISVANE_ARTIFACT_ERROR

// Every stable code, the base's first, in the order of the table above.
const std::vector<std::string>& all_artifact_error_codes();

}  // namespace brisvane::artifacts

#endif  // BRISVANE_ARTIFACTS_ERRORS_H_
