/*
 * Tests the controller that runs the benchmark core as a child process and then handles uploads,
 * run listing and the artifact cache. A Harness points every root, the server and the child at one
 * temporary directory, and replaces the code exchange and the network transport with lambdas that
 * record their calls. Benchmark runs read progress events from the child's standard error and the
 * summary from its standard output, and each run's result depends on the exit status and on
 * whether a summary was printed. Upload tests share controller state across calls: the code from a
 * handoff is held until one upload succeeds. Each test builds its own Harness, so only the process
 * environment, which one test changes briefly, is shared.
 */
#include "brisvane_bench/app/benchmark_controller.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brisvane_bench/core/errors.h"
#include "brisvane_bench/evidence/run_envelopes.h"
#include "tests/evidence/quick_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_service.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

// An https server for a non-local host; the construction test shows that plain http to this same
// host is refused.
constexpr const char* kServer = "https://bench.example";
// A handoff id of 43 characters from the allowed set, the length the handoff parser accepts.
const std::string kLinkId(43, 'A');

// A controller whose roots, server and child all live in |dir|: the child
// is /bin/sh running |script| (with "quick --json --progress" as its
// arguments).
struct Harness {
  // Every path the controller uses is derived from this directory, so no test touches the real
  // home, cache or data folders.
  TempDir dir;
  // The child's whole environment; XDG_CACHE_HOME and XDG_DATA_HOME set the cache and runs roots,
  // for example cache/brisvane/benchmark-cache.
  std::map<std::string, std::string> env;
  // Each call to the fake exchange is recorded, so tests can check that a handoff reached it once,
  // with the configured server.
  std::vector<std::pair<std::string, std::string>> exchanges;  // (id, server)
  std::vector<std::string> requests;                           // URLs sent
  // The fake transport returns this value when it is called, so a test can change it between two
  // uploads, for example from 503 to 201.
  upload::TransportAnswer answer{201, parse_json(R"({"status": "ACCEPTED", "submissionId": "s",
                                                     "deletionSecret": "d", "resultPath": "/r/s"})")};

  // PATH is limited to the system folders so that sh still finds echo, printf, cat and sleep.
  Harness() {
    env = {{"PATH", "/usr/bin:/bin"}, {"HOME", (dir / "home").string()}, {"XDG_CACHE_HOME", (dir / "cache").string()},
           {"XDG_DATA_HOME", (dir / "data").string()}};
  }

  // The script is written again on every call, so a later call on the same Harness replaces the
  // earlier child.
  ControllerOptions options(const std::string& script = "exit 0") {
    write_text(dir / "child.sh", script);
    ControllerOptions o;
    o.platform = "Linux";
    o.env = env;
    o.home = (dir / "home").string();
    o.server = kServer;
    o.core_command_prefix = {"/bin/sh", (dir / "child.sh").string()};
    // Whatever id is passed in, the exchange returns the same test service code.
    o.exchange = [this](const std::string& id, const std::string& server) {
      exchanges.emplace_back(id, server);
      return upload::parse_upload_code(testing::service_code());
    };
    // The transport records only the URL; it ignores the body and the number it is given.
    o.transport = [this](const std::string& url, const Json&, double) {
      requests.push_back(url);
      return answer;
    };
    return o;
  }
};

// ---- Status texts ----

TEST(DescribeTest, GivesTheStatusTextOfEachEvent) {
  struct Case {
    const char* event;
    const char* text;
  };
  // Sizes are decimal GB with one decimal place: 1500000000 of 3000000000 gives 1.5 of 3.0,
  // 40000000 rounds to 0.0, and 60000000 rounds to 0.1. Non-numeric or null sizes read as 0. A
  // null or empty device reads as "the processor". Any stage that is unknown, not a string, or
  // missing gives "Working…".
  const Case cases[] = {
      {R"({"stage": "planned", "target": "t", "device": null, "model": "m", "modelBytes": 1})",
       "Plan: m on the processor."},
      {R"({"stage": "planned", "device": "", "model": "m"})", "Plan: m on the processor."},
      {R"({"stage": "planned", "device": "Radeon 780M", "model": "m"})", "Plan: m on Radeon 780M."},
      {R"({"stage": "downloading", "artifactId": "a", "doneBytes": 1500000000, "totalBytes": 3000000000})",
       "Downloading: 1.5 of 3.0 GB"},
      {R"({"stage": "downloading", "totalBytes": 0})", "Downloading: 0.0 of 0.0 GB"},
      {R"({"stage": "downloading", "doneBytes": 40000000, "totalBytes": 60000000})", "Downloading: 0.0 of 0.1 GB"},
      {R"({"stage": "downloading", "doneBytes": "many", "totalBytes": null})", "Downloading: 0.0 of 0.0 GB"},
      {R"({"stage": "done", "outcome": "PASS", "uploadSafe": true})", "Finished."},
      {R"({"stage": "done", "outcome": "OUT_OF_MEMORY", "uploadSafe": true})",
       "Finished: OUT_OF_MEMORY (kept as evidence)."},
      {R"({"stage": "detecting-hardware"})", "Detecting your hardware\u2026"},
      {R"({"stage": "preparing-runtime", "artifactId": "r"})",
       "Preparing the benchmark runtime (verified download)\u2026"},
      {R"({"stage": "listing-devices"})", "Asking llama.cpp which processors and graphics cards it can use\u2026"},
      {R"({"stage": "acquiring-model", "artifactId": "m", "sizeBytes": 5})",
       "Getting the test model (checking every byte)\u2026"},
      {R"({"stage": "benchmarking", "repetitions": 5, "timeoutSeconds": 600})",
       "Benchmarking: 5 repetitions of a short chat workload\u2026"},
      {R"({"stage": "sealing"})", "Sealing the evidence so it cannot be changed afterwards\u2026"},
      {R"({"stage": "warming-up"})", "Working\u2026"},
      {R"({"stage": ["planned"]})", "Working\u2026"},
      {R"({})", "Working\u2026"},
  };
  // The event text is streamed after the check so that a failure shows which case failed.
  for (const Case& c : cases) {
    EXPECT_EQ(BenchmarkController::describe(parse_json(c.event)), c.text) << c.event;
  }
}

// ---- Construction ----

TEST(BenchmarkControllerTest, ComputesRootsServerAndCommandFromItsInputs) {
  Harness s;
  // With no overrides, the cache root is XDG_CACHE_HOME/brisvane/benchmark-cache and the runs root
  // is XDG_DATA_HOME/brisvane/benchmark-runs. The upload page is the server plus /benchmark, and
  // the site is the server's host.
  BenchmarkController controller(s.options());
  EXPECT_EQ(controller.cache_root(), (s.dir / "cache" / "brisvane" / "benchmark-cache").string());
  EXPECT_EQ(controller.runs_root(), (s.dir / "data" / "brisvane" / "benchmark-runs").string());
  EXPECT_EQ(controller.upload_page(), "https://bench.example/benchmark");
  EXPECT_EQ(controller.site(), "bench.example");
  EXPECT_EQ(controller.core_command({"quick", "--json"}),
            (std::vector<std::string>{"/bin/sh", (s.dir / "child.sh").string(), "quick", "--json"}));

  // The overrides the child also honours; the configured server.
  ControllerOptions o = s.options();
  // env is optional in ControllerOptions, hence the arrow. These variables replace the XDG-derived
  // roots entirely.
  o.env->emplace("BRISVANE_BENCH_CACHE", "/elsewhere/cache");
  o.env->emplace("BRISVANE_BENCH_RUNS", "/elsewhere/runs");
  o.env->emplace("BRISVANE_SERVER", "http://127.0.0.1:8080/");
  // With no server option, BRISVANE_SERVER is used; its trailing slash does not double, so the
  // page is ".../8080/benchmark".
  o.server.reset();
  // An empty prefix makes the controller start its own executable, here the test binary, with
  // "--cli" before the arguments.
  o.core_command_prefix.clear();
  BenchmarkController overridden(std::move(o));
  EXPECT_EQ(overridden.cache_root(), "/elsewhere/cache");
  EXPECT_EQ(overridden.runs_root(), "/elsewhere/runs");
  EXPECT_EQ(overridden.upload_page(), "http://127.0.0.1:8080/benchmark");
  const std::vector<std::string> own = overridden.core_command({"quick"});
  ASSERT_EQ(own.size(), 3u);
  EXPECT_EQ(fs::path(own[0]).filename(), "bb_app_tests");
  EXPECT_EQ(own[1], "--cli");

  ControllerOptions bad = s.options();
  // Plain http to a non-loopback host is refused while the controller is being built, before
  // anything can run.
  bad.server = "http://bench.example";
  EXPECT_THROW(BenchmarkController{std::move(bad)}, UploadRefused);
}

// ---- Running a benchmark ----

constexpr const char* kSummary = R"({"runDirectory": "/runs/r1", "outcome": {"status": "PASS", "failure": null},
  "uploadSafe": "READY"})";

// Collects the result together with every event the receiver saw, in arrival order.
struct ChildRun {
  RunResult result;
  std::vector<Json> events;
};

ChildRun run_with(Harness& s, const std::string& script) {
  BenchmarkController controller(s.options(script));
  ChildRun run;
  run.result = controller.run_benchmark([&](const Json& event) { run.events.push_back(event); });
  return run;
}

// Only stderr lines that are JSON objects with "event": "progress" become events, and they arrive
// with that key removed. All other lines go to diagnostics unchanged: plain text, an array, a log
// event, or a JSON string. The invalid byte \377 becomes U+FFFD (EF BF BD), and the trailing \r is
// dropped. A last line without a newline is still kept.
TEST(RunBenchmarkTest, EventsArriveAroundEverythingElseOnStandardError) {
  Harness s;
  const std::string script = std::string("echo '{\"event\": \"progress\", \"stage\": \"detecting-hardware\"}' >&2\n") +
                             "echo 'warning: slow disk' >&2\n"
                             "echo '[1, 2]' >&2\n"
                             "echo '{\"event\": \"log\", \"stage\": \"sealing\"}' >&2\n"
                             "echo '\"progress\"' >&2\n"
                             "printf 'bad \\377 byte\\r\\n' >&2\n"
                             "echo '{\"event\": \"progress\", \"stage\": \"done\", \"outcome\": \"PASS\"}' >&2\n"
                             "printf 'no line end' >&2\n"
                             "echo \"{\\\"args\\\": \\\"$*\\\"}\"\n";
  ChildRun run = run_with(s, script);
  EXPECT_TRUE(run.result.ok);
  EXPECT_FALSE(run.result.error);
  ASSERT_TRUE(run.result.summary);
  // The child echoes $*, which shows the arguments the controller passed.
  EXPECT_EQ(*run.result.summary, parse_json(R"({"args": "quick --json --progress"})"));
  ASSERT_EQ(run.events.size(), 2u);
  EXPECT_EQ(write_one_line(run.events[0]), R"({"stage": "detecting-hardware"})");
  EXPECT_EQ(write_one_line(run.events[1]), R"({"stage": "done", "outcome": "PASS"})");
  EXPECT_EQ(run.result.diagnostics,
            (std::vector<std::string>{"warning: slow disk", "[1, 2]", R"({"event": "log", "stage": "sealing"})",
                                      "\"progress\"", "bad \xef\xbf\xbd byte", "no line end"}));
}

// Exit 3 with a summary still counts as ok, but it reports the privacy refusal. Any other non-zero
// status fails. A kill by signal 9 reads as code -9. Without a summary that parses as a JSON
// object, the status does not matter and the result is always the generic stop message.
TEST(RunBenchmarkTest, ExitStatusAndSummaryGiveTheResult) {
  const std::string summary = std::string("cat <<'EOF'\n") + kSummary + "\nEOF\n";
  struct Case {
    const char* name;
    std::string script;
    bool ok;
    bool has_summary;
    std::optional<std::string> error;
  };
  const std::string stopped = "The benchmark stopped unexpectedly. Nothing was uploaded.";
  const Case cases[] = {
      {"success", summary, true, true, std::nullopt},
      {"privacy refusal", summary + "exit 3", true, true,
       "The result was kept on this computer, but the privacy check refused to prepare it for upload."},
      {"other status", summary + "exit 5", false, true, "The benchmark exited with code 5."},
      {"killed with a summary", summary + "kill -9 $$", false, true, "The benchmark exited with code -9."},
      {"failed before a summary", "echo 'catalogue: cannot load' >&2; exit 1", false, false, stopped},
      {"blank output", "printf '  \\n\\t\\n'", false, false, stopped},
      {"output that is not JSON", "echo 'Outcome: PASS'", false, false, stopped},
      {"JSON that is not a summary", "echo '[1, 2]'", false, false, stopped},
      {"crash", "echo '{\"runDirectory\": ' ; kill -SEGV $$", false, false, stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness s;
    ChildRun run = run_with(s, c.script);
    EXPECT_EQ(run.result.ok, c.ok);
    EXPECT_EQ(run.result.summary.has_value(), c.has_summary);
    // Checked first so that a missing summary fails only the line above and does not dereference
    // an empty optional.
    if (c.has_summary && run.result.summary) {
      EXPECT_EQ(*run.result.summary, parse_json(kSummary));
    }
    EXPECT_EQ(run.result.error, c.error);
  }
}

// The variable is set in this test process. The child still sees it as empty, so the child does
// not inherit the parent's environment.
TEST(RunBenchmarkTest, ChildGetsExactlyTheControllersEnvironment) {
  Harness s;
  s.env["BRISVANE_BENCH_RUNS"] = (s.dir / "runs").string();
  ::setenv("BB_APP_TEST_PARENT_ONLY", "leaked", 1);
  ChildRun run = run_with(s, "printf '{\"runs\": \"%s\", \"parent\": \"%s\"}' \"$BRISVANE_BENCH_RUNS\" "
                        "\"$BB_APP_TEST_PARENT_ONLY\"");
  ::unsetenv("BB_APP_TEST_PARENT_ONLY");
  // unsetenv runs before any ASSERT, so a failing assertion cannot leave the variable set for
  // later tests.
  ASSERT_TRUE(run.result.summary);
  EXPECT_EQ((*run.result.summary)["runs"], (s.dir / "runs").string());
  EXPECT_EQ((*run.result.summary)["parent"], "");
}

TEST(RunBenchmarkTest, ChildThatCannotStartGivesAResultWithoutSummary) {
  Harness s;
  ControllerOptions o = s.options();
  // The executable does not exist, so starting the child fails before it can emit anything.
  o.core_command_prefix = {(s.dir / "missing" / "BrisvaneBenchmark").string(), "--cli"};
  BenchmarkController controller(std::move(o));
  int events = 0;
  RunResult result = controller.run_benchmark([&](const Json&) { ++events; });
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.summary);
  ASSERT_TRUE(result.error);
  // rfind at position 0 checks that the message begins with this prefix; the reason after it is
  // not fixed.
  EXPECT_EQ(result.error->rfind("The benchmark could not be started: ", 0), 0u) << *result.error;
  EXPECT_EQ(events, 0);
}

TEST(RunBenchmarkTest, ReceiverThatThrowsDoesNotAbandonTheChild) {
  Harness s;
  // The 0.2 s sleep makes the summary arrive after the receiver has thrown, which shows the
  // controller kept reading.
  BenchmarkController controller(s.options(
      "echo '{\"event\": \"progress\", \"stage\": \"sealing\"}' >&2; sleep 0.2; echo '{\"done\": true}'"));
  RunResult result = controller.run_benchmark([](const Json&) { throw std::runtime_error("window gone"); });
  EXPECT_TRUE(result.ok);
  ASSERT_TRUE(result.summary);
  EXPECT_EQ((*result.summary)["done"], true);
  // The exception's text is recorded once as a diagnostic instead of ending the run.
  EXPECT_EQ(result.diagnostics, (std::vector<std::string>{"status update failed: window gone"}));
}

TEST(RunBenchmarkTest, CancelEndsTheChildAndEverythingItStarted) {
  testing::AdoptOrphans adopt;
  Harness s;
  // The child reports its process id in an event, starts a grandchild (as
  // the real one starts llama-bench) and waits; it would print a summary
  // if it were allowed to finish.
  BenchmarkController controller(s.options(
      "echo \"{\\\"event\\\": \\\"progress\\\", \\\"stage\\\": \\\"benchmarking\\\", \\\"pid\\\": $$}\" >&2\n"
      "sleep 60 &\n"
      "sleep 60\n"
      "echo '{\"late\": true}'\n"));
  controller.cancel();  // nothing runs yet: nothing happens

  // Atomic, because the worker thread writes it from the receiver while this thread polls it.
  std::atomic<long> pid{0};
  RunResult result;
  std::thread worker([&] { result = controller.run_benchmark([&](const Json& e) { pid = e["pid"].get<long>(); }); });
  // Waits up to 1000 × 10 ms = 10 s for the first event, so the cancel reaches a child that is
  // actually running.
  for (int i = 0; i < 1000 && pid == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(pid.load(), 0) << "no event from the child";
  const auto start = std::chrono::steady_clock::now();
  controller.cancel();
  worker.join();
  // Twenty seconds is far below the 60 s sleeps, so the cancel did not wait for the child or the
  // grandchild to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.summary);
  EXPECT_EQ(result.error, "Cancelled. The incomplete run was not sealed and cannot be uploaded.");
  // The backgrounded sleep shares the child's process group, so that group must also have ended.
  EXPECT_TRUE(testing::process_group_gone(pid)) << "the child's process group outlived the cancellation";

  // The next run starts afresh, not cancelled.
  BenchmarkController again(s.options("echo '{}'"));
  // A null receiver is accepted; events are then simply not delivered.
  EXPECT_TRUE(again.run_benchmark(nullptr).ok);
}

// ---- Runs waiting for upload ----

// A sealed Quick run with its envelopes, as a finished run leaves it.
fs::path make_run(const fs::path& dir) {
  // Passed Quick evidence, sealed with its envelopes, including the UPLOAD_SAFE envelope that
  // latest_run_summary reads.
  testing::write_quick_evidence(dir / "evidence", testing::quick_files(testing::QuickShape::kPassed));
  evidence::write_run_envelopes(dir, {});
  return dir;
}

TEST(LatestRunSummaryTest, GivesTheNewestRunThatIsReProvenAndNotUploaded) {
  Harness s;
  BenchmarkController controller(s.options());
  EXPECT_FALSE(controller.latest_run_summary()) << "no runs root yet";
  const fs::path runs = controller.runs_root();
  fs::create_directories(runs);
  EXPECT_FALSE(controller.latest_run_summary());

  const fs::path oldest = make_run(runs / "20260101T000000Z-aaaa");
  const fs::path good = make_run(runs / "20260301T000000Z-aaaa");
  // Newer than |good|, each unfit in its own way.
  const fs::path tampered = make_run(runs / "20260401T000000Z-aaaa");
  // Changing a sealed file after sealing makes the run fail re-proof, so it is skipped even though
  // it is newer.
  write_text(tampered / "evidence" / "stdout.log", "changed afterwards\n");
  const fs::path uploaded = make_run(runs / "20260501T000000Z-aaaa");
  write_text(uploaded / upload::RECEIPT, "{}");
  const fs::path linked = runs / "20260601T000000Z-aaaa";
  fs::create_directories(linked);
  fs::copy(good / "evidence", linked / "evidence", fs::copy_options::recursive);
  // The envelope here is a symbolic link to a valid one, and that run is still not offered.
  fs::create_symlink(good / upload::UPLOAD_SAFE, linked / upload::UPLOAD_SAFE);
  const fs::path not_json = runs / "20260701T000000Z-aaaa";
  fs::create_directories(not_json);
  write_text(not_json / upload::UPLOAD_SAFE, "{");
  fs::create_directories(runs / "20260801T000000Z-aaaa");  // unfinished, no envelope
  write_text(runs / "20260901T000000Z-file", "not a directory");

  const std::optional<Json> summary = controller.latest_run_summary();
  ASSERT_TRUE(summary);
  // Read so that each summary field can be compared with the envelope field it is taken from.
  const Json envelope = parse_json(testing::read_text(good / upload::UPLOAD_SAFE));
  std::vector<std::string> keys;
  for (const auto& [key, value] : summary->items()) keys.push_back(key);
  // The summary holds exactly these keys, in this order.
  EXPECT_EQ(keys, (std::vector<std::string>{"outcome", "measurements", "canRun", "usable", "classifierPolicy",
                                            "model", "uploadSafe", "runDirectory"}));
  EXPECT_EQ((*summary)["outcome"], Json({{"status", envelope["outcome"]["sourceStatus"]}}));
  ASSERT_TRUE((*summary)["measurements"].is_object());
  for (const auto& [name, mean] : (*summary)["measurements"].items()) {
    EXPECT_EQ(mean, envelope["measurements"][name]["mean"]) << name;
    EXPECT_TRUE(mean.is_number()) << name;
  }
  EXPECT_EQ((*summary)["canRun"], envelope["classification"]["canRun"]["verdict"]);
  EXPECT_EQ((*summary)["usable"], envelope["classification"]["usable"]["verdict"]);
  EXPECT_EQ((*summary)["classifierPolicy"], envelope["classification"]["policy"]["id"]);
  EXPECT_EQ((*summary)["model"], envelope["model"]["id"]);
  EXPECT_EQ((*summary)["uploadSafe"], "READY");
  EXPECT_EQ((*summary)["runDirectory"], good.string());

  // Once uploaded it is not offered again; the older one is.
  write_text(good / upload::RECEIPT, "{}");
  ASSERT_TRUE(controller.latest_run_summary());
  EXPECT_EQ((*controller.latest_run_summary())["runDirectory"], oldest.string());
}

TEST(LatestRunSummaryTest, LooksAtTheNewestTwentyRunsOnly) {
  Harness s;
  BenchmarkController controller(s.options());
  const fs::path runs = controller.runs_root();
  make_run(runs / "20260101T000000Z-0000");
  // The names differ only in their seconds, 01 to 24, and all sort newer than the January run.
  // Each directory is unfinished.
  for (int i = 1; i < 25; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "20260201T0000%02dZ-0000", i);
    fs::create_directories(runs / name);
  }
  // With 24 newer entries, the sealed run is the 25th and lies outside the twenty that are
  // examined.
  EXPECT_FALSE(controller.latest_run_summary());
  // Five fewer newer runs: the uploadable one is now among the twenty.
  for (int i = 20; i < 25; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "20260201T0000%02dZ-0000", i);
    fs::remove_all(runs / name);
  }
  // After removing 20 to 24, 19 newer entries remain and the sealed run is the 20th, just inside
  // the limit.
  ASSERT_TRUE(controller.latest_run_summary());
}

// ---- Handoff and upload ----

TEST(UploadTest, WithoutAnyCodeRefusesBeforeLookingAtTheRun) {
  Harness s;
  BenchmarkController controller(s.options());
  // Both an absent code and an empty code are refused. The message names the site, and the run
  // path, which does not exist, is never checked.
  for (const std::optional<std::string>& text : {std::optional<std::string>(), std::optional<std::string>("")}) {
    try {
      controller.upload((s.dir / "no-such-run").string(), text);
      ADD_FAILURE() << "uploaded without a code";
    } catch (const HandoffError& e) {
      EXPECT_STREQ(e.what(), "No upload code: start from bench.example/benchmark or paste a code.");
    }
  }
  // A code that is present but malformed gives UploadRefused rather than HandoffError.
  EXPECT_THROW(controller.upload((s.dir / "no-such-run").string(), std::optional<std::string>("not-a-code")),
               UploadRefused);
  EXPECT_TRUE(s.requests.empty());
}

TEST(UploadTest, HandoffCodeIsHeldForOneSuccessfulUpload) {
  Harness s;
  BenchmarkController controller(s.options());
  // Only the brisvane-benchmark scheme is accepted; the https link is refused before the exchange
  // is called.
  EXPECT_THROW(controller.start_from_handoff("https://bench.example/handoff/" + kLinkId), HandoffError);
  EXPECT_TRUE(s.exchanges.empty());
  EXPECT_FALSE(controller.has_upload_code());

  controller.start_from_handoff("brisvane-benchmark://handoff/" + kLinkId);
  ASSERT_EQ(s.exchanges.size(), 1u);
  EXPECT_EQ(s.exchanges[0], std::make_pair(kLinkId, std::string(kServer)));
  EXPECT_TRUE(controller.has_upload_code());

  const fs::path run = make_run(s.dir / "runs" / "20260101T000000Z-aaaa");
  // A failed upload keeps the code for another try.
  s.answer = {503, Json()};
  // A 503 answer raises UploadFailed and leaves the held code in place.
  EXPECT_THROW(controller.upload(run.string(), std::nullopt), UploadFailed);
  EXPECT_TRUE(controller.has_upload_code());

  s.answer.status = 201;
  s.answer.body = parse_json(R"({"status": "ACCEPTED", "submissionId": "s", "deletionSecret": "d",
                                  "resultPath": "/r/s"})");
  const Json receipt = controller.upload(run.string(), std::nullopt);
  // The result URL is the server joined with resultPath from the 201 answer.
  EXPECT_EQ(receipt["resultUrl"], "https://bench.example/r/s");
  // Both attempts, the failed one and the successful one, posted to the same submissions URL.
  EXPECT_EQ(s.requests, (std::vector<std::string>(2, "https://bench.example/api/benchmark/submissions")));
  EXPECT_FALSE(controller.has_upload_code());
  EXPECT_TRUE(fs::exists(run / upload::RECEIPT));
  // Without a held code or a given code, a repeat upload is refused.
  EXPECT_THROW(controller.upload(run.string(), std::nullopt), HandoffError);
}

// ---- The artifact cache ----

TEST(CacheTest, SizeCountsRegularFilesOnly) {
  Harness s;
  BenchmarkController controller(s.options());
  EXPECT_EQ(controller.cache_size_bytes(), 0u) << "no cache yet";
  const fs::path cache = controller.cache_root();
  fs::create_directories(cache / "files" / "deep" / "deeper");
  write_text(cache / "a", std::string(100, 'a'));
  write_text(cache / "files" / "deep" / "deeper" / "b", std::string(23, 'b'));
  write_text(s.dir / "outside", std::string(5000, 'o'));
  fs::create_directories(s.dir / "outside-dir");
  write_text(s.dir / "outside-dir" / "big", std::string(7000, 'x'));
  fs::create_symlink(s.dir / "outside", cache / "files" / "link-to-file");
  fs::create_directory_symlink(s.dir / "outside-dir", cache / "files" / "link-to-dir");
  fs::create_directory_symlink(cache, cache / "files" / "deep" / "loop");
  // Only the regular files inside the cache count: 100 + 23 = 123. Symbolic links to the 5000-byte
  // file and the 7000-byte folder are not followed, and the link back to the cache itself does not
  // loop.
  EXPECT_EQ(controller.cache_size_bytes(), 123u);
}

TEST(CacheTest, ClearDeletesTheCacheAndNeverRunResults) {
  Harness s;
  BenchmarkController controller(s.options());
  const fs::path cache = controller.cache_root();
  write_text(cache / "files" / "model.gguf", "m");
  write_text(fs::path(controller.runs_root()) / "r1" / "result.json", "{}");
  controller.clear_cache();
  EXPECT_FALSE(fs::exists(cache));
  EXPECT_TRUE(fs::exists(fs::path(controller.runs_root()) / "r1" / "result.json"));
  // Clearing a cache that no longer exists raises no error.
  controller.clear_cache();  // nothing left: fine
}

TEST(CacheTest, ClearRefusesUnexpectedLocationsAndDeletesNothing) {
  struct Case {
    const char* name;
    std::string cache;  // below the test directory
    std::string runs;
    std::string message;  // "{root}" stands for the resolved cache root
  };
  const std::string unexpected = "refusing to delete an unexpected cache location: {root}";
  const std::string runs_inside = "refusing: run results live inside the cache location";
  // The cache root must be a folder named benchmark-cache under a parent named brisvane, with that
  // exact case, after links are resolved. The BRISVANE case gets the runs message, not the name
  // message, so run roots inside the cache are refused first. The trailing slash in the last case
  // still counts as the cache itself.
  const Case cases[] = {
      {"another name", "my-files", "runs", unexpected},
      {"right name, wrong parent", "other/benchmark-cache", "runs", unexpected},
      {"parent's case differs", "Brisvane/Benchmark-Cache", "runs", unexpected},
      {"a link to elsewhere", "link/brisvane/benchmark-cache", "runs", unexpected},
      {"runs inside", "BRISVANE/benchmark-cache", "BRISVANE/benchmark-cache/runs", runs_inside},
      {"runs are the cache", "brisvane/benchmark-cache", "brisvane/benchmark-cache/", runs_inside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness s;
    fs::create_directories(s.dir / "important");
    write_text(s.dir / "important" / "keep", "k");
    fs::create_directories(s.dir / "link" / "brisvane");
    // The link is created in every case, but only "a link to elsewhere" routes the cache through
    // it to the important folder.
    fs::create_directory_symlink(s.dir / "important", s.dir / "link" / "brisvane" / "benchmark-cache");
    s.env["BRISVANE_BENCH_CACHE"] = (s.dir / c.cache).string();
    s.env["BRISVANE_BENCH_RUNS"] = (s.dir / c.runs).string();
    BenchmarkController controller(s.options());
    write_text(fs::path(controller.cache_root()) / "keep", "k");
    // Resolving the root follows the link, so the expected message names the real target.
    const fs::path resolved = fs::canonical(controller.cache_root());
    std::string expected = c.message;
    // 6 is the length of "{root}".
    if (expected.find("{root}") != std::string::npos) expected.replace(expected.find("{root}"), 6, resolved.string());
    try {
      controller.clear_cache();
      ADD_FAILURE() << "cleared " << controller.cache_root();
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(e.what(), expected);
    }
    // Both checks show that a refused clear removed nothing, neither in the named root nor at the
    // end of the link.
    EXPECT_TRUE(fs::exists(fs::path(controller.cache_root()) / "keep"));
    EXPECT_TRUE(fs::exists(s.dir / "important" / "keep"));
  }
}

}  // namespace
}  // namespace brisvane
