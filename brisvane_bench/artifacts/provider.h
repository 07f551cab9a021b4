// What a Quick run needs from the artifact store: verified files and
// extracted runtimes by catalogue id, and a cheap presence test for disk
// planning. The store implements it; tests substitute a scripted provider.
#ifndef BRISVANE_ARTIFACTS_PROVIDER_H_
#define BRISVANE_ARTIFACTS_PROVIDER_H_

#include <filesystem>
#include <map>
#include <string>

#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/core/json.h"

namespace brisvane {

// A verified artifact file. |record| is the acquisition record (with
// lastVerifiedAt added for a cache hit).
struct AcquiredArtifact {
  std::string artifact_id;
  std::filesystem::path path;  // the verified file
  std::string method;          // "download", "import" or "cache"
  Json record = Json::object();

  // The record with "deliveredFrom" (the method) added; this is what run
  // evidence embeds.
  Json evidence() const {
    Json out = record;
    out["deliveredFrom"] = method;
    return out;
  }
};

// An extracted, verified runtime tree.
struct MaterializedRuntime {
  AcquiredArtifact artifact;  // the runtime archive
  std::filesystem::path root;  // the extracted tree
  // Entry-point name ("llama-bench") to the file's path inside the tree.
  std::map<std::string, std::filesystem::path> entrypoints;
  std::string contents_digest;
  // Where the expected contents digest came from: kContentsDigestFromCatalogue
  // for a pinned one, kContentsDigestDerived when the catalogue pins none and
  // the digest was computed from the verified archive itself.
  std::string contents_digest_source;
  std::map<std::string, std::string> entrypoint_sha256;

  static constexpr const char* kContentsDigestFromCatalogue = "catalogue";
  static constexpr const char* kContentsDigestDerived = "derived from the verified archive";

  // The archive's evidence with extractedContentsSha256,
  // contentsDigestSource (when known) and entrypointSha256 added.
  Json evidence() const {
    Json out = artifact.evidence();
    out["extractedContentsSha256"] = contents_digest;
    if (!contents_digest_source.empty()) out["contentsDigestSource"] = contents_digest_source;
    Json digests = Json::object();
    for (const auto& [name, sha] : entrypoint_sha256) digests[name] = sha;
    out["entrypointSha256"] = digests;
    return out;
  }
};

// Every operation takes a catalogue id. Failures are ArtifactErrors with a
// stable code(); an id the catalogue does not hold is one of them.
class ArtifactProvider {
 public:
  virtual ~ArtifactProvider() = default;

  // A verified copy of the artifact, downloading it when not cached.
  virtual AcquiredArtifact acquire(const std::string& artifact_id) = 0;

  // The runtime archive acquired, extracted and its tree verified.
  virtual MaterializedRuntime materialize_runtime(const std::string& artifact_id) = 0;

  // Whether a verified file is in the cache, without hashing it. Serves disk
  // planning only; a later acquire() still re-verifies.
  virtual bool is_present(const std::string& artifact_id) = 0;
};

}  // namespace brisvane

#endif  // BRISVANE_ARTIFACTS_PROVIDER_H_
