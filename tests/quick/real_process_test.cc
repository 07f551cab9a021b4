// Quick runs whose listing, version and benchmark steps run the llama-bench
// stand-in as a real child process, with real time-outs and signals.
#include <chrono>
#include <csignal>
#include <thread>

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "brisvane_bench/quick/interrupt.h"
#include "brisvane_bench/quick/quick_run.h"
#include "tests/quick/quick_fakes.h"

namespace brisvane {
namespace {

using quick_test::FakeProvider;
using testing::TempDir;

// Each test gets its own temporary directory holding a copy of the fake llama-bench program, a
// fake artifact provider pointing at that copy, and Quick dependencies whose progress callback
// records every reported stage name in stages_.
class RealProcessTest : public ::testing::Test {
 protected:
  // tmp_ is declared before provider_, so the cache path is built from a directory that already
  // exists; reordering the members would break this.
  RealProcessTest() : provider_(tmp_ / "cache"), catalogue_(planner_test::test_catalogue()) {
    // The stand-in reads its behaviour from a file next to itself, as a
    // runtime archive would carry it.
    fs::path bin = tmp_ / "runtime" / "bin";
    fs::create_directories(bin);
    // The copy is named llama-bench so the run invokes it under the real program's name.
    fs::copy_file(testing::test_program("fake-llama-bench"), bin / "llama-bench");
    provider_.llama_bench = bin / "llama-bench";
    deps_.artifacts = &provider_;
    deps_.probe = [] { return quick_test::cpu_hardware(); };
    deps_.disk_root = tmp_.path();
    // Reports a fixed 500000000000 bytes free, whatever path is asked about.
    deps_.free_disk = [](const fs::path&) { return int64_t{500000000000}; };
    deps_.progress = [this](const Json& e) { stages_.push_back(e["stage"]); };
  }

  // Writes the settings beside the copied binary, where the fake program reads its mode; call it
  // before run().
  void settings(const Json& s) {
    testing::write_text(provider_.llama_bench.parent_path() / "fake-llama-bench.json", write_pretty(s));
  }

  // Parses a fresh policy on each call with only profile.timeoutSeconds changed, so
  // BenchmarkTimeOut can pass 1 while the other tests keep 600.
  QuickOutcome run(int64_t bench_timeout = 600) {
    Json doc = planner_test::policy_document();
    doc["profile"]["timeoutSeconds"] = bench_timeout;
    PlannerPolicy policy = parse_policy(catalogue_, write_pretty(doc));
    return run_quick(tmp_ / "runs", deps_, catalogue_, policy);
  }

  // Reads the result.json that the run left under evidence/ in its run directory.
  Json result(const QuickOutcome& out) {
    return parse_json(read_file(out.run_dir / "evidence" / "result.json"));
  }

  TempDir tmp_;
  FakeProvider provider_;
  artifacts::Catalogue catalogue_;
  QuickDeps deps_;
  std::vector<std::string> stages_;
};

TEST_F(RealProcessTest, PassingRun) {
  settings({{"mode", "success"}, {"devices", "none"}});
  QuickOutcome out = run();
  Json r = result(out);
  EXPECT_EQ(r["outcome"]["status"], "PASS") << r["outcome"];
  // The real program has no --version; its usage error holds no version line.
  EXPECT_EQ(r["execution"]["engineVersion"], "UNKNOWN");
  EXPECT_EQ(r["execution"]["exitCode"], 0);
  EXPECT_TRUE(r["execution"]["wallSeconds"].is_number());
  EXPECT_EQ(r["measurements"]["generationTokensPerSecond"]["samples"].size(), 3u);
  // devices.log holds the output of the device listing step.
  EXPECT_NE(read_file(out.run_dir / "evidence" / "devices.log").find("Available devices:"),
            std::string::npos);
  EXPECT_EQ(out.classification["canRun"]["verdict"], "YES");
}

TEST_F(RealProcessTest, MissingSharedLibraryNamesOnlyTheLibrary) {
  settings({{"mode", "missing-library"}});
  Json r = result(run());
  EXPECT_EQ(r["outcome"]["failure"]["message"],
            "The benchmark runtime could not start: the system library libllama-bench-impl.so is missing.");
  // The binary lives under the temporary directory, so that path must not leak into the message.
  EXPECT_EQ(r["outcome"]["failure"]["message"].get<std::string>().find(tmp_.path().string()),
            std::string::npos);
}

TEST_F(RealProcessTest, ListingTimeOut) {
  settings({{"list_mode", "hang"}});
  std::vector<double> asked;
  // Wraps the real process runner to record the timeout each call asks for while substituting half
  // a second.
  auto real = default_run_text(system_process_runner());
  // The listing's own 60 seconds are asked for; the test waits less.
  deps_.run_text = [&](const std::vector<std::string>& argv, double timeout) {
    asked.push_back(timeout);
    return real(argv, 0.5);
  };
  auto start = std::chrono::steady_clock::now();
  QuickOutcome out = run();
  // Finishing within ten seconds shows the 0.5-second limit was applied instead of the 60 seconds
  // asked for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(asked, std::vector<double>{60.0});
  Json r = result(out);
  EXPECT_EQ(r["outcome"]["failure"]["message"], "The benchmark runtime could not be executed.");
  // The log names the limit actually applied, 0.5 seconds, not the 60 requested.
  EXPECT_EQ(read_file(out.run_dir / "evidence" / "devices.log"),
            "TimeoutExpired: llama-bench did not finish within 0.5 seconds");
}

TEST_F(RealProcessTest, BenchmarkTimeOut) {
  settings({{"mode", "hang"}});
  // A one-second limit against a hanging benchmark gives no exit code, a timedOut flag and a wall
  // time of at least that second.
  Json r = result(run(1));
  EXPECT_EQ(r["outcome"]["status"], "TIMEOUT");
  EXPECT_EQ(r["execution"]["exitCode"], nullptr);
  EXPECT_EQ(r["execution"]["timedOut"], true);
  EXPECT_GE(r["execution"]["wallSeconds"].get<double>(), 1.0);
}

TEST_F(RealProcessTest, BenchmarkCrash) {
  settings({{"mode", "crash"}});
  Json r = result(run());
  EXPECT_EQ(r["outcome"]["status"], "CRASH");
  EXPECT_EQ(r["execution"]["crashed"], true);
}

TEST_F(RealProcessTest, SigintDuringTheBenchmarkKillsItAndSeals) {
  settings({{"mode", "hang"}});
  // Once the benchmarking stage is reported, a detached thread sends SIGINT to this process 300 ms
  // later, while the hanging benchmark is still running.
  deps_.progress = [](const Json& e) {
    if (e["stage"] == "benchmarking") {
      std::thread([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ::kill(::getpid(), SIGINT);
      }).detach();
    }
  };
  auto start = std::chrono::steady_clock::now();
  fs::path run_dir;
  try {
    run(600);
    // run must throw QuickInterrupted; a normal return fails the test.
    FAIL() << "no interruption reported";
  } catch (const QuickInterrupted& e) {
    run_dir = e.run_dir();
  }
  // The 20-second bound shows the child was killed rather than left to the 600-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  fs::path evidence = run_dir / "evidence";
  Json r = parse_json(read_file(evidence / "result.json"));
  // The interrupted run is still sealed: NOT_TESTED yet attempted, artifact hashes written, but no
  // stdout log and no local envelope.
  EXPECT_EQ(r["outcome"]["status"], "NOT_TESTED");
  EXPECT_EQ(r["execution"]["attempted"], true);
  EXPECT_TRUE(fs::exists(evidence / "artifact-hashes.json"));
  EXPECT_FALSE(fs::exists(evidence / "stdout.log"));
  EXPECT_FALSE(fs::exists(run_dir / "envelope.local.json"));
}

}  // namespace
}  // namespace brisvane
