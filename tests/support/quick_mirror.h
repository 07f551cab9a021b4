// A loopback HTTPS mirror of the artifacts a Quick run downloads, and the
// catalogue and planner policy that pin the run to it.
//
// The catalogue keeps the shipped one's structure with two entries: the CPU
// runtime for Linux x86_64, whose archive carries the llama-bench stand-in
// (tests/programs/fake_llama_bench.cc) with a settings file, and the
// smallest model, a deterministic GGUF-looking file. Both are served by the
// mirror under their file names and pinned to its URLs. The policy is cut
// down to that one platform, target and model, with a profile small enough
// to finish at once.
#ifndef BRISVANE_TESTS_SUPPORT_QUICK_MIRROR_H_
#define BRISVANE_TESTS_SUPPORT_QUICK_MIRROR_H_

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brisvane_bench/core/json.h"
#include "tests/support/test_tls.h"

namespace brisvane::testing {

namespace fs = std::filesystem;

inline constexpr const char* kQuickRuntimeId = "llama.cpp-b12366-linux-x86_64-cpu";
inline constexpr const char* kQuickModelId = "qwen2.5-0.5b-instruct-q4_k_m";
inline constexpr const char* kQuickCpuTarget = "linux-x86_64-cpu";

// Serves /files/<name> over HTTPS on 127.0.0.1 (named "localhost" in URLs),
// counts requests and keeps each request's Range header. Ranges are
// answered by the handler itself. break_next(name, n) makes the next
// request for |name| announce the whole file, send |n| bytes and hang up.
class ArtifactMirror {
 public:
  explicit ArtifactMirror(const TestTls& tls);
  ~ArtifactMirror();

  void put(const std::string& name, const std::string& bytes);
  std::string url(const std::string& name) const;
  void break_next(const std::string& name, size_t bytes);
  // "<name> <Range header>" of every request so far.
  std::vector<std::string> requests() const;

 private:
  void serve(const httplib::Request& req, httplib::Response& res);

  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requests_;
  std::string break_name_;
  size_t break_after_ = 0;
  std::unique_ptr<ServerThread> thread_;
};

// The catalogue document pinned to |mirror| (which now serves both files).
struct PinnedQuickCatalogue {
  Json catalogue;          // artifacts: [model, runtime]
  std::string entrypoint;  // the runtime's llama-bench path inside the archive
  std::string model;       // the model file's bytes
};

// |stand_in| becomes the stand-in's settings file inside the runtime
// archive; |scratch| (created) is where the archive's contents digest is
// computed.
PinnedQuickCatalogue pin_quick_catalogue(ArtifactMirror& mirror, const Json& stand_in, const fs::path& scratch);

// The shipped planner policy cut down to the mirror's platform and model.
Json quick_test_policy();

}  // namespace brisvane::testing

#endif  // BRISVANE_TESTS_SUPPORT_QUICK_MIRROR_H_
