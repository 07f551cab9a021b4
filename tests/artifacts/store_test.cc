// The store against real loopback servers (plain HTTP through the fetcher's
// loopback option, and HTTPS with a test authority), plus a scripted
// fetcher where exact piece boundaries matter.
#include "brisvane_bench/artifacts/store.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "brisvane_bench/artifacts/archive.h"
#include "brisvane_bench/artifacts/errors.h"
#include "brisvane_bench/artifacts/lock.h"
#include "brisvane_bench/artifacts/paths.h"
#include "brisvane_bench/core/files.h"
#include "tests/artifacts/archive_test_builder.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace brisvane::artifacts {
namespace {

using testing::TempDir;

// Serves /files/<name> and misbehaves on request. Ranges are answered by
// the handler itself, never by the library, so every answer is deliberate.
class ArtifactServer {
 public:
  // Chooses how serve() answers; a test sets it before calling acquire, and it applies to every
  // request after that.
  enum class Mode {
    kNormal,        // honours "bytes=N-" with 206
    kIgnoreRange,   // always 200 with the whole file
    kReject416,     // 416 to any range request
    kOneByteExtra,  // the file plus one byte
    kStopEarly,     // a complete body of only the first |cut| bytes
    kBreakOff,      // announces the whole file, sends |cut| bytes, hangs up
    kWrongBytes,    // as many bytes as the file, none of them right
  };

  // If a server is given (the HTTPS test passes an SSLServer), it is borrowed; otherwise the
  // object creates and owns a plain one. The server binds an ephemeral loopback port, listens on a
  // background thread and is polled until it runs, so the first request cannot arrive before it
  // listens.
  explicit ArtifactServer(httplib::Server* server = nullptr)
      : owned_(server ? nullptr : new httplib::Server), server_(server ? server : owned_.get()) {
    server_->Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::yield();
  }
  ~ArtifactServer() {
    // stop() must come before join(), otherwise listen_after_bind never returns and the join
    // blocks for ever.
    server_->stop();
    thread_.join();
  }

  void put(const std::string& name, const std::string& bytes) {
    // Locked because serve() reads files_ on the server's own threads.
    std::lock_guard<std::mutex> g(mu_);
    files_[name] = bytes;
  }
  std::string url(const std::string& name, const char* scheme = "http", const char* host = "127.0.0.1") const {
    // Uses the port chosen at bind time; scheme and host can be changed so that the HTTPS test can
    // ask for "https" and "localhost".
    return std::string(scheme) + "://" + host + ":" + std::to_string(port_) + "/files/" + name;
  }
  // The Range header of every request so far ("" when there was none).
  std::vector<std::string> ranges() const {
    std::lock_guard<std::mutex> g(mu_);
    return ranges_;
  }

  // The modes are atomic so a test can change them between requests while server threads read
  // them.
  std::atomic<Mode> mode{Mode::kNormal};
  std::atomic<size_t> cut{0};

 private:
  void serve(const httplib::Request& req, httplib::Response& res) {
    // An empty string when the request had no Range header, and it is recorded that way.
    std::string range = req.get_header_value("Range");
    // Keep the library from slicing the body on its own.
    const_cast<httplib::Request&>(req).ranges.clear();
    std::string body;
    {
      std::lock_guard<std::mutex> g(mu_);
      // Recorded before the lookup, so requests for missing files such as manual.bin also appear
      // in ranges().
      ranges_.push_back(range);
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      body = it->second;
    }
    // Only the "bytes=N-" form is parsed; stoul stops at the '-', so "bytes=400-" gives 400. With
    // no header the start is 0.
    size_t start = range.rfind("bytes=", 0) == 0 ? std::stoul(range.substr(6)) : 0;
    switch (mode.load()) {
      case Mode::kNormal:
        // A start of 0 takes the plain 200 path with the whole file. For example, start 400 of
        // 1000 bytes sends 206 with "bytes 400-999/1000" and the last 600 bytes.
        if (start > 0) {
          res.status = 206;
          res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                              std::to_string(body.size() - 1) + "/" + std::to_string(body.size()));
          body = body.substr(start);
        }
        break;
      case Mode::kIgnoreRange: break;
      case Mode::kReject416:
        // Only a true range request gets 416; a request from 0 still gets the whole file.
        if (start > 0) {
          res.status = 416;
          return;
        }
        break;
      // Sends the whole file plus one byte with status 200, whatever range was asked for.
      case Mode::kOneByteExtra: body += "!"; break;
      // The body ends at file offset |cut|. With cut 600 and no range, that is 600 bytes sent as a
      // complete, correctly sized response.
      case Mode::kStopEarly: body = body.substr(start, cut - start); break;
      case Mode::kBreakOff: {
        size_t n = cut;
        // The announced length is the full file size, but the provider stops at |n|. Returning
        // false ends the connection, so the client sees fewer bytes than the announced length.
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [body, n](size_t offset, size_t, httplib::DataSink& sink) {
                                   if (offset >= n) return false;  // hang up mid-body
                                   // Writes everything from the offset up to |n| in one call, so
                                   // the next call sees offset n and hangs up.
                                   sink.write(body.data() + offset, n - offset);
                                   return true;
                                 });
        return;
      }
      case Mode::kWrongBytes:
        // XOR with a nonzero constant changes every byte and keeps the length, so only the hash
        // can catch it.
        for (char& c : body) c = static_cast<char>(c ^ 0x5a);
        break;
    }
    res.set_content(body, "application/octet-stream");
  }

  std::unique_ptr<httplib::Server> owned_;
  httplib::Server* server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> ranges_;
};

// Fixed pseudo-random bytes, where byte i is (i * 31 + seed) mod 256. Different seeds give
// different contents of the same length, which the import test uses to build a file with the right
// size and the wrong hash.
std::string bytes_of(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed)) & 0xff);
  return s;
}

// The size and SHA-256 are pinned to |bytes|, and the licence allows automatic download, so each
// test changes only what it needs.
CatalogueEntry make_entry(const std::string& id, const std::string& type, const std::string& filename,
                          const std::string& bytes, const std::string& url) {
  CatalogueEntry e;
  e.id = id;
  e.type = type;
  e.name = id;
  e.version = "1";
  e.filename = filename;
  e.size_bytes = static_cast<int64_t>(bytes.size());
  e.sha256 = sha256_hex(bytes);
  e.source_url = url;
  e.source = Json{{"repository", "test"}};
  e.license.spdx_id = "MIT";
  e.license.url = "https://example.org/licence";
  e.license.auto_download_allowed = true;
  e.license.redistribution_allowed = true;
  return e;
}

// 2025-01-02T03:04:05.123456Z
SystemTime fixed_time() {
  // The microseconds appear both in verifiedAt and in quarantine file names, which lets tests
  // match them exactly.
  return SystemTime(std::chrono::seconds(1735787045)) + std::chrono::microseconds(123456);
}

// The fixture has one cache root, one loopback server and a catalogue of three entries. "m" is a
// 1000-byte model. "manual" is a model whose licence forbids download. "rt" is a tar.gz runtime
// with a pinned contents digest and two entrypoints, one of them reached through a symlink.
class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : catalogue_("test-v1", std::string(64, 'c'), {"127.0.0.1"}, {}) {
    model_ = bytes_of(1000, 1);
    server_.put("model.bin", model_);
    catalogue_.add(make_entry("m", "MODEL", "model.bin", model_, server_.url("model.bin")));
    // Its URL names a file the server does not have, and its licence forbids download, so serving
    // it is never expected to reach the network.
    CatalogueEntry manual = make_entry("manual", "MODEL", "model.bin", bytes_of(500, 2), server_.url("manual.bin"));
    manual.license.auto_download_allowed = false;
    catalogue_.add(manual);

    runtime_ = testing::make_tar_gz({testing::dir("bin/"), testing::file("bin/llama-bench", "#!elf", 0755),
                                     testing::file("lib/libllama.so.1", "so", 0644),
                                     testing::symlink("lib/libllama.so", "libllama.so.1")});
    server_.put("runtime.tar.gz", runtime_);
    TempDir scratch;
    // The contents manifest is computed in a throwaway directory; its digest is pinned as
    // contentsSha256, with kind "full".
    ContentsManifest m = manifest_from_archive_bytes(runtime_, "tar.gz", scratch.path());
    CatalogueEntry rt = make_entry("rt", "RUNTIME", "runtime.tar.gz", runtime_, server_.url("runtime.tar.gz"));
    rt.metadata = Json{{"archive", {{"format", "tar.gz"}, {"contentsSha256", m.digest}, {"contentsDigestKind", "full"}}},
                       {"entrypoints", {{"llama-bench", "bin/llama-bench"}, {"lib", "lib/libllama.so"}}}};
    catalogue_.add(rt);
  }

  std::unique_ptr<ArtifactStore> make_store(StoreOptions options = {}) {
    // Unless a test sets its own clock, timestamps come from fixed_time, so records and quarantine
    // names are predictable.
    if (!options.clock) options.clock = fixed_time;
    auto fetcher = std::make_shared<HttpsFetcher>(catalogue_, 5.0, /*allow_loopback_http=*/true);
    // Every store made here shares tmp_ as its root, so a later store sees what an earlier one
    // cached; OfflineMode relies on this.
    return std::make_unique<ArtifactStore>(tmp_.path(), catalogue_, std::move(options), fetcher);
  }
  const CatalogueEntry& entry(const std::string& id) const { return catalogue_.get(id); }
  fs::path verified(const std::string& id) const {
    const CatalogueEntry& e = entry(id);
    return verified_file_path(tmp_.path(), e.type, e.sha256, e.filename);
  }
  fs::path partial(const std::string& id) const { return partial_path(tmp_.path(), entry(id).sha256); }
  void write_partial(const std::string& id, const std::string& bytes) { testing::write_text(partial(id), bytes); }
  // Returns only file names; the list is empty when the quarantine directory was never created.
  std::vector<fs::path> quarantined() const {
    std::vector<fs::path> out;
    if (fs::exists(tmp_ / "quarantine")) {
      for (const auto& e : fs::directory_iterator(tmp_ / "quarantine")) out.push_back(e.path().filename());
    }
    return out;
  }

  TempDir tmp_;
  ArtifactServer server_;
  Catalogue catalogue_;
  std::string model_, runtime_;
};

template <typename Error, typename Fn>
std::string error_of(Fn fn) {
  try {
    fn();
  } catch (const Error& e) {
    return e.what();
  }
  return "(no error)";
}

TEST_F(StoreTest, DownloadVerifiesPromotesAndRecords) {
  std::vector<std::tuple<std::string, int64_t, int64_t>> progress;
  StoreOptions options;
  options.on_download_progress = [&](const std::string& id, int64_t done, int64_t total) {
    progress.emplace_back(id, done, total);
  };
  auto store = make_store(options);
  EXPECT_FALSE(store->is_present("m"));
  AcquiredArtifact a = store->acquire("m");
  EXPECT_EQ(a.method, "download");
  EXPECT_EQ(a.path, verified("m"));
  EXPECT_EQ(testing::read_text(a.path), model_);
  EXPECT_FALSE(fs::exists(partial("m")));
  EXPECT_TRUE(store->is_present("m"));
  ASSERT_FALSE(progress.empty());
  // The final progress call reports the full size, 1000 of 1000 bytes.
  EXPECT_EQ(progress.back(), std::make_tuple(std::string("m"), int64_t{1000}, int64_t{1000}));
  // Exactly one request was made, with no Range header, because no partial existed.
  EXPECT_EQ(server_.ranges(), std::vector<std::string>{""});

  const std::string sha = entry("m").sha256;
  EXPECT_EQ(a.record["schema"], "brisvane.artifact-acquisition");
  EXPECT_EQ(a.record["version"], "1.0.0");
  EXPECT_EQ(a.record["catalogueVersion"], "test-v1");
  EXPECT_EQ(a.record["catalogueSha256"], std::string(64, 'c'));
  EXPECT_EQ(a.record["artifact"], entry("m").provenance());
  EXPECT_EQ(a.record["acquisitionMethod"], "download");
  EXPECT_EQ(a.record["verification"],
            (Json{{"sizeBytes", 1000}, {"sha256", sha}, {"verifiedAt", "2025-01-02T03:04:05.123456+00:00"}}));
  EXPECT_EQ(a.record["resumeAttemptedFromBytes"], 0);
  EXPECT_EQ(a.record["resumedFromBytes"], 0);
  EXPECT_EQ(a.evidence()["deliveredFrom"], "download");

  // Stored sorted and plain ASCII; nothing else left in the directory.
  std::string text = testing::read_text(provenance_path(tmp_.path(), "MODEL", sha));
  EXPECT_EQ(text, acquisition_record_text(a.record));
  // Keys are sorted on disk, so "acquisitionMethod" comes first, with a two-space indent.
  EXPECT_EQ(text.rfind("{\n  \"acquisitionMethod\": \"download\",\n  \"artifact\": {\n", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
  for (unsigned char c : text) EXPECT_LT(c, 0x80);
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(verified("m").parent_path())) ++files;
  // The verified directory holds only the artifact and its acquisition.json; the partial and any
  // temporary files are gone.
  EXPECT_EQ(files, 2u);

  // A second acquire is served from the cache. The stored record keeps "download" as its method
  // and gains lastVerifiedAt, and no new request is made.
  AcquiredArtifact again = store->acquire("m");
  EXPECT_EQ(again.method, "cache");
  EXPECT_EQ(again.record["acquisitionMethod"], "download");
  EXPECT_EQ(again.record["lastVerifiedAt"], "2025-01-02T03:04:05.123456+00:00");
  EXPECT_EQ(again.evidence()["deliveredFrom"], "cache");
  EXPECT_EQ(server_.ranges().size(), 1u);
}

// The cache stores the record sorted; read back, it keeps the order it had
// when it was made, so result.json reads the same for both deliveries.
TEST_F(StoreTest, CachedRecordKeepsTheMemberOrderOfTheDownload) {
  auto store = make_store();
  const Json downloaded = store->acquire("m").record;
  Json cached = store->acquire("m").record;
  ASSERT_TRUE(cached.contains("lastVerifiedAt"));
  // back() is the last member, so lastVerifiedAt is appended after the restored members rather
  // than sorted in among them.
  EXPECT_EQ(cached.back(), cached["lastVerifiedAt"]);
  cached.erase("lastVerifiedAt");
  EXPECT_EQ(write_pretty(cached), write_pretty(downloaded));
}

TEST_F(StoreTest, ResumesWithARangeRequest) {
  // 400 of the 1000 bytes are already on disk as the partial.
  write_partial("m", model_.substr(0, 400));
  std::vector<int64_t> done;
  StoreOptions options;
  options.on_download_progress = [&](const std::string&, int64_t d, int64_t) { done.push_back(d); };
  AcquiredArtifact a = make_store(options)->acquire("m");
  EXPECT_EQ(server_.ranges(), std::vector<std::string>{"bytes=400-"});
  EXPECT_EQ(a.record["resumeAttemptedFromBytes"], 400);
  EXPECT_EQ(a.record["resumedFromBytes"], 400);
  ASSERT_FALSE(done.empty());
  EXPECT_GT(done.front(), 400);  // the bytes already present count
  EXPECT_EQ(done.back(), 1000);
}

TEST_F(StoreTest, ServerIgnoringTheRangeRestartsTheFile) {
  // The server answers the range with 200 and the whole file, so the store must discard the 400
  // bytes and write from 0. It records 400 as attempted and 0 as resumed.
  server_.mode = ArtifactServer::Mode::kIgnoreRange;
  write_partial("m", model_.substr(0, 400));
  AcquiredArtifact a = make_store()->acquire("m");
  EXPECT_EQ(server_.ranges(), std::vector<std::string>{"bytes=400-"});
  EXPECT_EQ(a.record["resumeAttemptedFromBytes"], 400);
  EXPECT_EQ(a.record["resumedFromBytes"], 0);
  EXPECT_EQ(testing::read_text(a.path), model_);
}

TEST_F(StoreTest, RejectedRangeFailsAndKeepsThePartial) {
  server_.mode = ArtifactServer::Mode::kReject416;
  write_partial("m", model_.substr(0, 400));
  auto store = make_store();
  // A 416 is a failure rather than a restart, and the 400-byte partial is left exactly as it was.
  EXPECT_EQ(error_of<DownloadFailed>([&] { store->acquire("m"); }),
            "Server rejected the resume range (partial larger than artifact?)");
  EXPECT_EQ(fs::file_size(partial("m")), 400u);
  EXPECT_FALSE(store->is_present("m"));
}

TEST_F(StoreTest, OversizedPartialIsDiscarded) {
  // A partial longer than the pinned 1000 bytes is dropped without asking for a range, so the only
  // request has no Range header.
  write_partial("m", model_ + "extra bytes");
  AcquiredArtifact a = make_store()->acquire("m");
  EXPECT_EQ(server_.ranges(), std::vector<std::string>{""});
  EXPECT_EQ(a.record["resumeAttemptedFromBytes"], 0);
  EXPECT_EQ(a.record["resumedFromBytes"], 0);
}

TEST_F(StoreTest, CompletePartialIsPromotedWithoutNetwork) {
  // A partial of exactly the pinned size is verified and promoted with no request. The method is
  // still "download", and both resume counters read 1000.
  write_partial("m", model_);
  AcquiredArtifact a = make_store()->acquire("m");
  EXPECT_TRUE(server_.ranges().empty());
  EXPECT_EQ(a.method, "download");
  EXPECT_EQ(a.record["resumeAttemptedFromBytes"], 1000);
  EXPECT_EQ(a.record["resumedFromBytes"], 1000);
}

TEST_F(StoreTest, SourceSendingOneByteTooMany) {
  // 1001 bytes are refused as a SizeMismatch carrying the id, and the partial is deleted rather
  // than kept for resume.
  server_.mode = ArtifactServer::Mode::kOneByteExtra;
  auto store = make_store();
  try {
    store->acquire("m");
    FAIL();
  } catch (const SizeMismatch& e) {
    EXPECT_STREQ(e.what(), "m: source sent more bytes than the catalogue pins");
    EXPECT_EQ(e.artifact_id(), "m");
  }
  EXPECT_FALSE(fs::exists(partial("m")));
  EXPECT_FALSE(store->is_present("m"));
}

TEST_F(StoreTest, EarlyEndKeepsThePartialAndTheNextAcquireResumes) {
  server_.mode = ArtifactServer::Mode::kStopEarly;
  // With cut 600, the server sends a clean 600-byte response. The store reports 600/1000 and keeps
  // the partial, and the next acquire asks for "bytes=600-".
  server_.cut = 600;
  auto store = make_store();
  EXPECT_EQ(error_of<DownloadFailed>([&] { store->acquire("m"); }),
            "m: source ended early (600/1000 bytes); partial kept for resume");
  EXPECT_EQ(fs::file_size(partial("m")), 600u);

  server_.mode = ArtifactServer::Mode::kNormal;
  AcquiredArtifact a = store->acquire("m");
  // With the mode back to normal, the server answers that range with a 206 and the last 400 bytes.
  EXPECT_EQ(server_.ranges().back(), "bytes=600-");
  EXPECT_EQ(a.record["resumedFromBytes"], 600);
  EXPECT_EQ(testing::read_text(a.path), model_);
}

TEST_F(StoreTest, BrokenTransferKeepsThePartialForResume) {
  server_.mode = ArtifactServer::Mode::kBreakOff;
  // The server announces 1000 bytes and hangs up after 300. The kept partial may be shorter than
  // 300, and the message must state exactly the size that was kept.
  server_.cut = 300;
  auto store = make_store();
  std::string message = error_of<DownloadFailed>([&] { store->acquire("m"); });
  EXPECT_EQ(message.rfind("m: download interrupted after ", 0), 0u) << message;
  ASSERT_TRUE(fs::exists(partial("m")));
  size_t kept = fs::file_size(partial("m"));
  EXPECT_LE(kept, 300u);
  EXPECT_NE(message.find(" after " + std::to_string(kept) + " bytes ("), std::string::npos) << message;

  server_.mode = ArtifactServer::Mode::kNormal;
  EXPECT_EQ(testing::read_text(store->acquire("m").path), model_);
}

TEST_F(StoreTest, WrongBytesOfTheRightSize) {
  // The size is right but the hash is wrong, so this is a HashMismatch; the partial is removed
  // rather than kept.
  server_.mode = ArtifactServer::Mode::kWrongBytes;
  auto store = make_store();
  EXPECT_EQ(error_of<HashMismatch>([&] { store->acquire("m"); }),
            "m: SHA-256 does not match the catalogue (tampered or wrong file)");
  EXPECT_FALSE(fs::exists(partial("m")));
  EXPECT_FALSE(store->is_present("m"));
}

TEST_F(StoreTest, CorruptedVerifiedFileIsQuarantinedThenDownloadedAgain) {
  auto store = make_store();
  store->acquire("m");
  std::string tampered = model_;
  // Flipping one bit at offset 500 keeps the size, so only re-hashing on acquire can notice it.
  tampered[500] ^= 1;
  testing::write_text(verified("m"), tampered);
  EXPECT_TRUE(store->is_present("m"));  // presence does not hash

  EXPECT_EQ(error_of<CacheCorrupt>([&] { store->acquire("m"); }),
            "m: cached file failed verification and was quarantined");
  EXPECT_FALSE(store->is_present("m"));
  // A quarantined file is named sha, then the fixed clock as compact UTC time
  // (20250102T030405123456Z), then the catalogue file name.
  const std::string name = entry("m").sha256 + "-20250102T030405123456Z-model.bin";
  EXPECT_EQ(quarantined(), std::vector<fs::path>{name});
  EXPECT_EQ(testing::read_text(tmp_ / "quarantine" / name), tampered);

  AcquiredArtifact a = store->acquire("m");
  EXPECT_EQ(a.method, "download");
  EXPECT_EQ(testing::read_text(a.path), model_);

  // A second quarantine in the same microsecond keeps the first.
  testing::write_text(verified("m"), tampered);
  EXPECT_THROW(store->acquire("m"), CacheCorrupt);
  EXPECT_EQ(quarantined().size(), 2u);
}

// Whatever replaced the verified file (a directory, a link, a FIFO) fails
// re-verification like wrong bytes: quarantined, then fetched again.
TEST_F(StoreTest, NonRegularVerifiedPathIsQuarantinedThenDownloadedAgain) {
  // Each replacement takes the verified file's place. Even a link to the correct bytes is refused.
  const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> kinds = {
      {"directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"link to the model", [this](const fs::path& p) {
         testing::write_text(tmp_ / "elsewhere", model_);
         fs::create_symlink(tmp_ / "elsewhere", p);
       }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
  };
  auto store = make_store();
  size_t expected_quarantined = 0;
  for (const auto& [label, make] : kinds) {
    SCOPED_TRACE(label);
    store->acquire("m");
    // The cached file is removed so each kind of replacement can be created at the same path.
    fs::remove(verified("m"));
    make(verified("m"));
    EXPECT_EQ(error_of<CacheCorrupt>([&] { store->acquire("m"); }),
              "m: cached file failed verification and was quarantined");
    // symlink_status also reports a link itself, so this checks that nothing at all, not even a
    // link, is left at the verified path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(verified("m"))));
    EXPECT_EQ(quarantined().size(), ++expected_quarantined);
    AcquiredArtifact again = store->acquire("m");
    EXPECT_EQ(again.method, "download");
    EXPECT_EQ(testing::read_text(again.path), model_);
  }
}

TEST_F(StoreTest, OfflineMode) {
  // The first store downloads "m" into the shared root, so the offline store finds it in the
  // cache.
  make_store()->acquire("m");
  StoreOptions offline;
  offline.offline = true;
  auto store = make_store(offline);
  EXPECT_EQ(store->acquire("m").method, "cache");

  // A complete partial of "rt" exists, yet offline mode still refuses it and no request is made;
  // the single request seen is the earlier download of "m".
  write_partial("rt", runtime_);
  try {
    store->acquire("rt");
    FAIL();
  } catch (const OfflineUnavailable& e) {
    EXPECT_STREQ(e.what(), "rt is not in the verified cache and offline mode is on");
    EXPECT_EQ(e.artifact_id(), "rt");
  }
  EXPECT_EQ(server_.ranges().size(), 1u);

  // Imports work offline.
  fs::path source = tmp_ / "media" / "runtime.tar.gz";
  testing::write_text(source, runtime_);
  EXPECT_EQ(store->import_file("rt", source).method, "import");
}

TEST_F(StoreTest, LicenceForbiddingDownloadStillAllowsImport) {
  auto store = make_store();
  // The licence check fails before any request is sent.
  EXPECT_EQ(error_of<AutoDownloadNotAllowed>([&] { store->acquire("manual"); }),
            "manual: catalogue licence metadata forbids automatic download; provide it via import");

  fs::path wrong = tmp_ / "media" / "wrong.bin";
  testing::write_text(wrong, bytes_of(500, 3));
  // A source of the right size with the wrong content fails the hash check and leaves no partial
  // behind; a source one byte short fails on size first, with the sizes in the message.
  EXPECT_THROW(store->import_file("manual", wrong), HashMismatch);
  EXPECT_FALSE(fs::exists(partial("manual")));
  testing::write_text(wrong, bytes_of(499, 2));
  EXPECT_EQ(error_of<SizeMismatch>([&] { store->import_file("manual", wrong); }), "manual: expected 500 bytes, got 499");

  fs::path source = tmp_ / "media" / "manual.bin";
  testing::write_text(source, bytes_of(500, 2));
  AcquiredArtifact a = store->import_file("manual", source);
  EXPECT_EQ(a.method, "import");
  EXPECT_EQ(a.record["acquisitionMethod"], "import");
  // Import records have no resume fields.
  EXPECT_FALSE(a.record.contains("resumedFromBytes"));
  EXPECT_EQ(store->acquire("manual").method, "cache");
  // Nothing in this test ever reached the server.
  EXPECT_TRUE(server_.ranges().empty());
}

TEST_F(StoreTest, MissingOrDamagedRecordGivesUnknownMethod) {
  auto store = make_store();
  store->acquire("m");
  fs::path record = provenance_path(tmp_.path(), "MODEL", entry("m").sha256);
  // Without its record, the artifact is still present. Delivery from the cache rebuilds a record
  // with method "UNKNOWN", catalogue verification data and a fresh lastVerifiedAt; a record that
  // cannot be parsed is treated the same way.
  fs::remove(record);
  AcquiredArtifact a = store->acquire("m");
  EXPECT_EQ(a.method, "cache");
  EXPECT_EQ(a.record["acquisitionMethod"], "UNKNOWN");
  EXPECT_EQ(a.record["verification"]["sha256"], entry("m").sha256);
  EXPECT_TRUE(a.record.contains("lastVerifiedAt"));
  testing::write_text(record, "{not json");
  EXPECT_EQ(store->acquire("m").record["acquisitionMethod"], "UNKNOWN");
}

TEST_F(StoreTest, UnknownIdsAndBusyLocks) {
  auto store = make_store();
  // Every public entry point, is_present included, throws NotInCatalogue for an unknown id.
  EXPECT_THROW(store->acquire("nope"), NotInCatalogue);
  EXPECT_THROW(store->import_file("nope", tmp_ / "x"), NotInCatalogue);
  EXPECT_THROW(store->materialize_runtime("nope"), NotInCatalogue);
  EXPECT_THROW(store->is_present("nope"), NotInCatalogue);

  // The lock is held from outside the store on the same lock path. With a zero lock timeout,
  // acquire fails before any request, and after release the same settings download normally.
  ArtifactLock held(lock_path(tmp_.path(), entry("m").sha256));
  held.acquire();
  StoreOptions impatient;
  impatient.lock_timeout_seconds = 0.0;
  EXPECT_THROW(make_store(impatient)->acquire("m"), AcquisitionBusy);
  EXPECT_TRUE(server_.ranges().empty());
  held.release();
  EXPECT_EQ(make_store(impatient)->acquire("m").method, "download");
}

TEST_F(StoreTest, MaterializesAndReverifiesARuntime) {
  auto store = make_store();
  // The runtime archive is downloaded, verified and extracted into extracted_dir. Its entrypoints
  // are resolved under the root and the files they reach are hashed.
  MaterializedRuntime rt = store->materialize_runtime("rt");
  const std::string sha = entry("rt").sha256;
  EXPECT_EQ(rt.root, extracted_dir(tmp_.path(), sha));
  EXPECT_EQ(rt.entrypoints.at("llama-bench"), rt.root / "bin/llama-bench");
  EXPECT_EQ(rt.entrypoint_sha256.at("llama-bench"), sha256_hex("#!elf"));
  // "lib" names a symlink, and its hash is that of the target's contents, "so".
  EXPECT_EQ(rt.entrypoint_sha256.at("lib"), sha256_hex("so"));  // through the link
  EXPECT_EQ(rt.contents_digest, entry("rt").metadata["archive"]["contentsSha256"]);
  Json ev = rt.evidence();
  EXPECT_EQ(ev["deliveredFrom"], "download");
  EXPECT_EQ(ev["extractedContentsSha256"], rt.contents_digest);
  EXPECT_EQ(ev["entrypointSha256"]["llama-bench"], sha256_hex("#!elf"));

  // The second call finds both the verified archive and the extracted tree in the cache.
  EXPECT_EQ(store->materialize_runtime("rt").artifact.method, "cache");

  // Changing one extracted file makes the whole tree fail re-verification. The tree is moved to
  // quarantine under sha, timestamp, sha, because the extracted directory is named by the sha.
  testing::write_text(rt.root / "lib/libllama.so.1", "patched");
  EXPECT_EQ(error_of<CacheCorrupt>([&] { store->materialize_runtime("rt"); }),
            "rt: extracted runtime was modified; quarantined");
  EXPECT_FALSE(fs::exists(rt.root));
  EXPECT_EQ(quarantined(), std::vector<fs::path>{sha + "-20250102T030405123456Z-" + sha});

  MaterializedRuntime fresh = store->materialize_runtime("rt");
  EXPECT_EQ(testing::read_text(fresh.root / "lib/libllama.so.1"), "so");
  EXPECT_EQ(server_.ranges().size(), 1u);  // the archive itself came from the cache
}

// A catalogue without a pinned contents digest: the tree is held to the
// digest of the verified archive's own listing, and says so.
TEST_F(StoreTest, UnpinnedRuntimeUsesTheDigestDerivedFromTheVerifiedArchive) {
  Catalogue unpinned("test-v1", std::string(64, 'c'), {"127.0.0.1"}, {});
  CatalogueEntry rt = entry("rt");
  // A null contentsSha256 means no pin. The derived digest equals the fixture's pin because both
  // come from the same archive, and the evidence names where the digest came from.
  rt.metadata["archive"]["contentsSha256"] = nullptr;
  unpinned.add(rt);
  auto fetcher = std::make_shared<HttpsFetcher>(unpinned, 5.0, true);
  StoreOptions options;
  options.clock = fixed_time;
  ArtifactStore store(tmp_.path(), unpinned, options, fetcher);

  MaterializedRuntime first = store.materialize_runtime("rt");
  EXPECT_EQ(first.contents_digest, entry("rt").metadata["archive"]["contentsSha256"]);
  EXPECT_EQ(first.evidence()["contentsDigestSource"], "derived from the verified archive");
  EXPECT_EQ(store.materialize_runtime("rt").contents_digest, first.contents_digest);

  // A tree changed after extraction is caught exactly as under a pin.
  testing::write_text(first.root / "lib/libllama.so.1", "patched");
  EXPECT_EQ(error_of<CacheCorrupt>([&] { store.materialize_runtime("rt"); }),
            "rt: extracted runtime was modified; quarantined");
  EXPECT_EQ(quarantined().size(), 1u);
  MaterializedRuntime fresh = store.materialize_runtime("rt");
  EXPECT_EQ(testing::read_text(fresh.root / "lib/libllama.so.1"), "so");
  EXPECT_EQ(fresh.contents_digest, first.contents_digest);
}

TEST_F(StoreTest, PinnedRuntimeDigestIsRecordedAndAWrongPinStillFails) {
  auto store = make_store();
  EXPECT_EQ(store->materialize_runtime("rt").evidence()["contentsDigestSource"], "catalogue");

  Catalogue wrong("test-v1", std::string(64, 'c'), {"127.0.0.1"}, {});
  CatalogueEntry rt = entry("rt");
  // The wrong pin of 64 'e' is tried in a separate root, so nothing cached by the fixture store is
  // reused; the failure is a ContentsMismatch, not CacheCorrupt.
  rt.metadata["archive"]["contentsSha256"] = std::string(64, 'e');
  wrong.add(rt);
  TempDir other;
  ArtifactStore pinned(other.path(), wrong, {}, std::make_shared<HttpsFetcher>(wrong, 5.0, true));
  EXPECT_EQ(error_of<ContentsMismatch>([&] { pinned.materialize_runtime("rt"); }),
            "Extracted runtime does not match the catalogue's pinned contents");
}

TEST_F(StoreTest, RuntimeEntrypointsAndTypes) {
  Catalogue changed("test-v1", std::string(64, 'c'), {"127.0.0.1"}, {});
  CatalogueEntry rt = entry("rt");
  // The added entrypoint names a file the archive lacks. That fails as CacheCorrupt, but the
  // extracted tree is not quarantined.
  rt.metadata["entrypoints"]["server"] = "bin/llama-server";
  changed.add(rt);
  changed.add(entry("m"));
  auto fetcher = std::make_shared<HttpsFetcher>(catalogue_, 5.0, true);
  StoreOptions options;
  options.clock = fixed_time;
  ArtifactStore store(tmp_.path(), changed, options, fetcher);
  EXPECT_EQ(error_of<CacheCorrupt>([&] { store.materialize_runtime("rt"); }),
            "rt: entrypoint server missing after verification");
  EXPECT_TRUE(fs::exists(extracted_dir(tmp_.path(), rt.sha256)));  // the tree is kept

  // Materialising a MODEL entry is a usage error rather than a cache problem.
  EXPECT_EQ(error_of<std::invalid_argument>([&] { store.materialize_runtime("m"); }), "m is not a RUNTIME artifact");
}

TEST_F(StoreTest, PortableRuntimeDigest) {
  Catalogue portable("test-v1", std::string(64, 'c'), {"127.0.0.1"}, {});
  CatalogueEntry rt = entry("rt");
  TempDir scratch;
  // The portable digest is taken over the same archive manifest, with the kind set to "portable".
  std::string digest = contents_digest_portable(manifest_from_archive_bytes(runtime_, "tar.gz", scratch.path()));
  rt.metadata["archive"]["contentsSha256"] = digest;
  rt.metadata["archive"]["contentsDigestKind"] = "portable";
  portable.add(rt);
  auto fetcher = std::make_shared<HttpsFetcher>(catalogue_, 5.0, true);
  ArtifactStore store(tmp_.path(), portable, {}, fetcher);
  MaterializedRuntime m = store.materialize_runtime("rt");
  EXPECT_EQ(m.contents_digest, digest);
  // Executable bits do not count; contents do.
  fs::permissions(m.root / "bin/llama-bench", fs::perms::owner_exec, fs::perm_options::remove);
  EXPECT_EQ(store.materialize_runtime("rt").contents_digest, digest);
}

// Delivers a body in fixed pieces, for exact progress checks.
class ScriptedFetcher : public Fetcher {
 public:
  // Serves the body from the requested offset in reads of at most |piece| bytes, with no network,
  // so progress steps are exact.
  ScriptedFetcher(std::string body, size_t piece) : body_(std::move(body)), piece_(piece) {}
  RangeResponse open_range(const std::string&, int64_t start) override {
    struct Stream : ByteStream {
      std::string data;
      size_t piece, at = 0;
      size_t read(char* buffer, size_t size) override {
        // Each read takes the smallest of the piece size, the caller's buffer and what remains; it
        // returns 0 once the data is used up.
        size_t n = std::min({piece, size, data.size() - at});
        std::memcpy(buffer, data.data() + at, n);
        at += n;
        return n;
      }
      void close() override {}
    };
    auto s = std::make_unique<Stream>();
    s->data = body_.substr(static_cast<size_t>(start));
    s->piece = piece_;
    RangeResponse r;
    r.stream = std::move(s);
    // A nonzero start is reported as a resumed 206, like a server that honours the range.
    r.resumed = start > 0;
    r.status = start > 0 ? 206 : 200;
    return r;
  }

 private:
  std::string body_;
  size_t piece_;
};

TEST_F(StoreTest, ProgressIsReportedEveryHalfPercentAndAtCompletion) {
  std::vector<int64_t> done;
  StoreOptions options;
  options.on_download_progress = [&](const std::string&, int64_t d, int64_t total) {
    EXPECT_EQ(total, 1000);
    done.push_back(d);
  };
  // The piece is larger than the whole file, so a single read brings all 1000 bytes and only the
  // completion is reported.
  ArtifactStore whole(tmp_.path(), catalogue_, options, std::make_shared<ScriptedFetcher>(model_, 1 << 20));
  whole.acquire("m");
  EXPECT_EQ(done, std::vector<int64_t>{1000});

  done.clear();
  TempDir other;
  // A piece of one byte makes every read advance by one, so each report threshold shows up.
  ArtifactStore bytewise(other.path(), catalogue_, options, std::make_shared<ScriptedFetcher>(model_, 1));
  bytewise.acquire("m");
  // Step 5: after the first byte, then 6, 11, ... 996, then 1000.
  ASSERT_EQ(done.size(), 201u);
  EXPECT_EQ(done[0], 1);
  EXPECT_EQ(done[1], 6);
  EXPECT_EQ(done[199], 996);
  EXPECT_EQ(done[200], 1000);
}

TEST(StoreHttpsTest, DownloadsFromAnHttpsSource) {
  TempDir tmp;
  testing::TestTls tls = testing::make_test_tls(tmp / "tls");
  // For this test's scope, the test authority is the trust file the default fetcher reads.
  testing::ScopedEnv trust("SSL_CERT_FILE", tls.ca_cert.string());
  httplib::SSLServer https(tls.server_cert.c_str(), tls.server_key.c_str());
  // The SSLServer is borrowed, and it gets the same handler and modes as the plain server.
  ArtifactServer server(&https);
  std::string bytes = bytes_of(3000, 9);
  server.put("model.bin", bytes);
  server.put("other.bin", bytes_of(10, 1));
  // localhost is the only listed host, and both URLs use it, one over https and one over plain
  // http.
  Catalogue catalogue("test-v1", std::string(64, 'c'), {"localhost"}, {});
  catalogue.add(make_entry("m", "MODEL", "model.bin", bytes, server.url("model.bin", "https", "localhost")));
  catalogue.add(make_entry("http", "MODEL", "other.bin", bytes_of(10, 1), server.url("other.bin", "http", "localhost")));
  // The store is built without a fetcher or options, so it uses the default fetcher and the real
  // clock.
  ArtifactStore store(tmp / "cache", catalogue);
  // A 1000-byte partial of the 3000-byte file must be resumed over HTTPS with a range request.
  testing::write_text(partial_path(tmp / "cache", catalogue.get("m").sha256), bytes.substr(0, 1000));
  AcquiredArtifact a = store.acquire("m");
  EXPECT_EQ(a.record["resumedFromBytes"], 1000);
  EXPECT_EQ(testing::read_text(a.path), bytes);
  // The default fetcher never speaks plain HTTP.
  EXPECT_THROW(store.acquire("http"), SourceNotAllowed);
}

}  // namespace
}  // namespace brisvane::artifacts
