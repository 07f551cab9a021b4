#include "tests/support/quick_mirror.h"

#include "brisvane_bench/artifacts/archive.h"
#include "brisvane_bench/core/files.h"
#include "tests/artifacts/archive_test_builder.h"
#include "tests/support/test_support.h"

namespace brisvane::testing {
namespace {

// A deterministic model file: a GGUF magic and a counting pattern.
std::string model_bytes(size_t n) {
  std::string s = "GGUF";
  s.resize(n);
  // Byte i is (i*131 + 7) & 0xff; for example, i = 4 gives 531 & 255 = 19. The same n always
  // yields the same bytes, so hashes are stable across runs.
  for (size_t i = 4; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

// Linear search over the shipped entries. A missing id throws rather than returning an empty
// entry.
Json shipped_entry(const Json& catalogue, const std::string& id) {
  for (const Json& e : catalogue["artifacts"]) {
    if (e["id"] == id) return e;
  }
  throw std::runtime_error("shipped catalogue lacks " + id);
}

Json read_json(const fs::path& path) { return parse_json(read_file(path)); }

// Pins |entry| to |bytes| and serves them under its file name.
void pin(ArtifactMirror& mirror, Json& entry, const std::string& bytes) {
  // Size and SHA-256 come from the exact bytes the mirror will serve, so a download of the URL
  // verifies against the entry.
  const std::string filename = entry["file"]["filename"].get<std::string>();
  entry["file"]["sizeBytes"] = bytes.size();
  entry["file"]["sha256"] = sha256_hex(bytes);
  entry["source"]["url"] = mirror.url(filename);
  mirror.put(filename, bytes);
}

}  // namespace

ArtifactMirror::ArtifactMirror(const TestTls& tls) {
  auto server = std::make_unique<httplib::SSLServer>(tls.server_cert.c_str(), tls.server_key.c_str());
  // The capture group holds everything after /files/. The route must exist before the server is
  // handed to ServerThread.
  server->Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  thread_ = std::make_unique<ServerThread>(std::move(server));
}

ArtifactMirror::~ArtifactMirror() = default;

void ArtifactMirror::put(const std::string& name, const std::string& bytes) {
  std::lock_guard<std::mutex> g(mu_);
  files_[name] = bytes;
}

std::string ArtifactMirror::url(const std::string& name) const {
  return thread_->url("https", "localhost", "/files/" + name);
}

void ArtifactMirror::break_next(const std::string& name, size_t bytes) {
  std::lock_guard<std::mutex> g(mu_);
  break_name_ = name;
  break_after_ = bytes;
}

std::vector<std::string> ArtifactMirror::requests() const {
  std::lock_guard<std::mutex> g(mu_);
  return requests_;
}

void ArtifactMirror::serve(const httplib::Request& req, httplib::Response& res) {
  const std::string name = req.matches[1];
  const std::string range = req.get_header_value("Range");
  // With the parsed ranges emptied, the library sends the body exactly as the handler sets it.
  const_cast<httplib::Request&>(req).ranges.clear();  // keep the library from slicing
  std::string body;
  size_t cut = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Logged before the lookup, so requests for unknown names also appear, with a 404.
    requests_.push_back(name + " " + range);
    auto it = files_.find(name);
    if (it == files_.end()) {
      res.status = 404;
      return;
    }
    body = it->second;
    // Clearing break_name_ makes the break apply to one request only; later requests for the name
    // are served normally.
    if (name == break_name_) cut = break_after_, break_name_.clear();
  }
  // The provider declares the full size but writes only bytes [0, cut). The next call, at offset
  // cut, returns false and aborts. A 1000-byte file with cut 300 sends 300 bytes and then drops
  // the connection.
  if (cut > 0) {
    res.set_content_provider(body.size(), "application/octet-stream",
                             [body, cut](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset >= cut) return false;  // hang up mid-body
                               sink.write(body.data() + offset, cut - offset);
                               return true;
                             });
    return;
  }
  // Only "bytes=N-" is read, and stoul stops at the '-'. A start of 0, or one at or past the end,
  // falls through to a full 200 response.
  size_t start = range.rfind("bytes=", 0) == 0 ? std::stoul(range.substr(6)) : 0;
  if (start > 0 && start < body.size()) {
    res.status = 206;
    // For the 262144-byte model and start 4096, this gives "bytes 4096-262143/262144" and a
    // 258048-byte body.
    res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(body.size() - 1) + "/" +
                                        std::to_string(body.size()));
    body = body.substr(start);
  }
  res.set_content(body, "application/octet-stream");
}

PinnedQuickCatalogue pin_quick_catalogue(ArtifactMirror& mirror, const Json& stand_in, const fs::path& scratch) {
  const Json shipped = read_json(source_dir() / "catalogue" / "artifacts-v1.json");
  Json runtime = shipped_entry(shipped, kQuickRuntimeId);
  Json model = shipped_entry(shipped, kQuickModelId);

  PinnedQuickCatalogue out;
  out.entrypoint = runtime["runtime"]["entrypoints"]["llama-bench"].get<std::string>();
  const std::string dir = fs::path(out.entrypoint).parent_path().generic_string();
  const std::string archive = make_tar_gz({
      file(out.entrypoint, read_file(test_program("fake-llama-bench")), 0755),
      file(dir + "/fake-llama-bench.json", write_pretty(stand_in)),
  });
  const std::string format = runtime["runtime"]["archive"]["format"].get<std::string>();
  fs::create_directories(scratch);
  // The contents digest is taken from the archive's manifest, using scratch as working space, and
  // is set before pin() hashes the archive bytes.
  runtime["runtime"]["archive"]["contentsSha256"] = artifacts::manifest_from_archive_bytes(archive, format, scratch).digest;
  runtime["runtime"]["archive"]["contentsDigestKind"] = "full";
  pin(mirror, runtime, archive);

  // 256 KiB, which is 262144 bytes.
  out.model = model_bytes(256 * 1024);
  pin(mirror, model, out.model);

  Json doc = shipped;
  doc["catalogueVersion"] = "artifacts-e2e-1";
  // By name: an address in a recorded source URL would (rightly) make the
  // upload-safe check refuse every run.
  doc["allowedSourceHosts"] = {"localhost"};
  doc["allowedRedirectHosts"] = Json::array();
  // Only these two entries remain, model first, replacing every shipped artifact.
  doc["artifacts"] = {model, runtime};
  out.catalogue = std::move(doc);
  return out;
}

Json quick_test_policy() {
  Json p = read_json(source_dir() / "policies" / "quick-planner-v1.json");
  p["version"] = "quick-planner-e2e-1";
  Json discovery = Json::object();
  discovery["rule"] = p["discovery"]["rule"];
  // Both accelerator branches name the single pinned runtime, so discovery always resolves to it.
  discovery["linux-x86_64"] = {{"withAccelerator", kQuickRuntimeId}, {"withoutAccelerator", kQuickRuntimeId}};
  p["discovery"] = discovery;
  Json targets = Json::array();
  // Keeps only the CPU target's entry from the shipped targets.
  for (const Json& t : p["targets"]) {
    if (t["id"] == kQuickCpuTarget) targets.push_back(t);
  }
  p["targets"] = targets;
  // A single tier with a 1 MiB budget, and the rules below name the same model, so the planner can
  // only pick it.
  p["tiers"] = {{{"model", kQuickModelId}, {"minimumBudgetBytes", 1048576}, {"rationale", "Any machine fits it."}}};
  p["rules"]["cpu-ceiling-v1"]["maximumTier"] = kQuickModelId;
  p["rules"]["unknown-memory-fallback-v1"]["tier"] = kQuickModelId;
  p["rules"]["disk-reserve-v1"]["reserveBytes"] = 1048576;
  p["profile"]["nPrompt"] = 16;
  p["profile"]["nGen"] = 4;
  p["profile"]["repetitions"] = 1;
  p["profile"]["timeoutSeconds"] = 60;
  return p;
}

}  // namespace brisvane::testing
