/*
 * Runs the two built executables, brisvane-bench and BrisvaneBenchmark, as child processes and
 * checks their output and exit statuses. It also calls the app's argument parsing, window dispatch
 * and project-root resolution directly in this process. run_binary builds each argv from the test
 * build directory and gives the process a 60-second limit, and the probe and status tests both go
 * through it. The window test installs a recording opener with set_window_opener and removes it
 * again at the end. The project-root test changes the working directory and restores it before
 * returning.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "brisvane_bench/app/app_entry.h"
#include "brisvane_bench/app/app_modes.h"
#include "brisvane_bench/cli/project_root.h"
#include "brisvane_bench/core/json.h"
#include "brisvane_bench/core/process.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string>;

// Puts the executable's full path in argv[0], ahead of the caller's words, so {"probe"} becomes
// {<binary_dir>/brisvane-bench, probe}.
ProcessResult run_binary(const std::string& name, const Words& args) {
  Words argv = {(testing::binary_dir() / name).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.timeout_seconds = 60;
  return system_process_runner().run(argv, options);
}

// Both front doors must print identical probe JSON once the one volatile field is made equal.
TEST(ProbeCommand, BothFrontDoorsPrintTheSameSection) {
  ProcessResult cli = run_binary("brisvane-bench", {"probe"});
  ProcessResult app = run_binary("BrisvaneBenchmark", {"--cli", "probe"});
  ASSERT_TRUE(cli.ok()) << cli.err;
  ASSERT_TRUE(app.ok()) << app.err;
  // The available memory changes between the two runs; everything else is
  // the same machine seen twice.
  Json a = parse_json(cli.out), b = parse_json(app.out);
  // Copies b's value into a, so the comparison ignores only this memory reading; any other
  // difference between the two runs still fails.
  a["memory"]["availableAtStartBytes"] = b["memory"]["availableAtStartBytes"];
  EXPECT_EQ(write_pretty(a, true), write_pretty(b, true));
  // Two-space indentation, section order, ASCII only, one final newline.
  EXPECT_EQ(cli.out.rfind("{\n  \"host\": {\n    \"os\": ", 0), 0u) << cli.out;
  // Re-serialising the parsed output must reproduce it byte for byte, which ties key order,
  // indentation and the final newline to write_pretty with true.
  EXPECT_EQ(cli.out, write_pretty(parse_json(cli.out), true));
  // Each byte is read as unsigned char, so any byte of a multi-byte UTF-8 sequence (0x80 or above)
  // fails the check.
  for (unsigned char c : cli.out) EXPECT_LT(c, 0x80);
  EXPECT_EQ(cli.out.back(), '\n');
  EXPECT_NE(cli.out.find("\"machineId\""), std::string::npos);
  EXPECT_EQ(cli.err, "");
}

// Each case gives a binary, its arguments, the expected exit status, and text that must appear in
// stdout and in stderr: 2 for usage errors, 1 for the refused upload, 0 for help.
TEST(CommandLineProcess, StatusesOfTheFrontDoor) {
  struct Case {
    std::string binary;
    Words args;
    int status;
    std::string in_out, in_err;
  };
  const std::vector<Case> cases = {
      {"brisvane-bench", {}, 2, "", "usage: brisvane-bench"},
      {"brisvane-bench", {"-h"}, 0, "usage: brisvane-bench", ""},
      {"brisvane-bench", {"evidence", "report", "e.json"}, 2, "", "required: --output"},
      {"brisvane-bench", {"quick", "--project-root", "x"}, 2, "", "unrecognized arguments"},
      {"brisvane-bench", {"validate", "no-such.json"}, 2, "", "error: could not read/parse no-such.json: "},
      {"BrisvaneBenchmark", {"--cli", "upload", "runs/x"}, 1, "", "NOT UPLOADED: This run has no upload-safe envelope.\n"},
      {"BrisvaneBenchmark", {"--cli"}, 2, "", "usage: brisvane-bench"},
      {"BrisvaneBenchmark", {"--register-url-handler"}, 2, "",
       "Only the packaged app registers itself as the link handler.\n"},
      {"BrisvaneBenchmark", {"--unregister-url-handler", "more"}, 2, "",
       "Only the packaged app registers itself as the link handler.\n"},
  };
  for (const Case& c : cases) {
    ProcessResult r = run_binary(c.binary, c.args);
    ASSERT_TRUE(r.exit_code.has_value());
    EXPECT_EQ(*r.exit_code, c.status) << c.binary << " " << (c.args.empty() ? "" : c.args[0]) << "\n" << r.err;
    EXPECT_NE(r.out.find(c.in_out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.in_err), std::string::npos) << r.err;
    // An empty in_out is found in any output, so those cases also require stdout to be completely
    // empty.
    if (c.in_out.empty()) {
      EXPECT_EQ(r.out, "");
    }
  }
}

// The table fixes these rules. --cli, --register-url-handler and --unregister-url-handler count
// only as the first argument. A link comes from --handoff plus exactly one value, or from a single
// argument whose scheme is brisvane-benchmark in any case. Any extra argument drops the link.
TEST(AppEntry, ChoosesModeFromArguments) {
  struct Case {
    Words args;
    AppMode mode;
    std::optional<std::string> link;
  };
  const std::vector<Case> cases = {
      {{}, AppMode::kWindow, std::nullopt},
      {{"--cli", "probe"}, AppMode::kCli, std::nullopt},
      {{"--register-url-handler", "--cli"}, AppMode::kRegisterUrlHandler, std::nullopt},
      {{"--unregister-url-handler"}, AppMode::kUnregisterUrlHandler, std::nullopt},
      {{"probe", "--cli"}, AppMode::kWindow, std::nullopt},
      {{"--handoff", "brisvane-benchmark://handoff/abc"}, AppMode::kWindow, "brisvane-benchmark://handoff/abc"},
      {{"--handoff", "anything at all"}, AppMode::kWindow, "anything at all"},
      {{"--handoff"}, AppMode::kWindow, std::nullopt},
      {{"--handoff", "brisvane-benchmark://handoff/abc", "more"}, AppMode::kWindow, std::nullopt},
      {{"brisvane-benchmark://handoff/abc"}, AppMode::kWindow, "brisvane-benchmark://handoff/abc"},
      {{"BRISVANE-Benchmark://handoff/ABC"}, AppMode::kWindow, "BRISVANE-Benchmark://handoff/ABC"},
      {{"brisvane-benchmark:"}, AppMode::kWindow, "brisvane-benchmark:"},
      {{"https://handoff/abc"}, AppMode::kWindow, std::nullopt},
      {{"brisvane-bench://handoff/abc"}, AppMode::kWindow, std::nullopt},
      {{"brisvane-benchmark://a", "brisvane-benchmark://b"}, AppMode::kWindow, std::nullopt},
  };
  for (const Case& c : cases) {
    AppInvocation got = choose_app_mode(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(got.mode, c.mode) << label;
    EXPECT_EQ(got.link, c.link) << label;
  }
  // cli_args is everything after --cli, in order.
  EXPECT_EQ(choose_app_mode({"--cli", "quick", "--json"}).cli_args, (Words{"quick", "--json"}));
  // This test build is not packaged, which matches the url-handler modes exiting 2 in the status
  // test.
  EXPECT_FALSE(is_packaged_build());
}

// The window mode reaches whatever window the executable installed, with the
// link it found; without one (a build without Qt) it fails instead of
// pretending a window opened.
std::optional<std::optional<std::string>> opened_with;
// Records the link it was handed and returns 7, a value distinct from the 1 seen without an
// opener, so a 7 shows that app_main returned the opener's result.
int record_window(const std::optional<std::string>& link) {
  opened_with = link;
  return 7;
}

TEST(AppEntry, WindowModeRunsTheInstalledWindow) {
  ::testing::internal::CaptureStderr();
  // With no opener installed, window mode exits 1 and writes a "not available" message to stderr.
  EXPECT_EQ(app_main(Words{"--handoff", "brisvane-benchmark://handoff/abc"}), 1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("not available"), std::string::npos);

  set_window_opener(&record_window);
  EXPECT_EQ(app_main(Words{"--handoff", "brisvane-benchmark://handoff/abc"}), 7);
  ASSERT_TRUE(opened_with.has_value());
  EXPECT_EQ(*opened_with, std::optional<std::string>("brisvane-benchmark://handoff/abc"));
  // Reset, so the next check can tell "called with no link" (outer set, inner empty) apart from
  // "not called" (outer empty).
  opened_with.reset();
  EXPECT_EQ(app_main(Words{}), 7);
  ASSERT_TRUE(opened_with.has_value());
  EXPECT_FALSE(opened_with->has_value());
  // Uninstalls the opener so that tests running later in this process start without it.
  set_window_opener(nullptr);
}

TEST(ProjectRoot, ResolvesLinksAndDefaultsToTheWorkingDirectory) {
  testing::TempDir dir;
  fs::create_directories(dir / "real/checkout");
  fs::create_directory_symlink(dir / "real/checkout", dir / "link");
  ParsedArgs args;
  args.project_root = (dir / "link").string();
  fs::path expected = fs::canonical(dir / "real/checkout");
  // The symlinked path resolves to the canonical real directory, and the manifests and results
  // directories hang off that resolved path.
  EXPECT_EQ(project_root(args), expected);
  EXPECT_EQ(manifests_dir(args), expected / "manifests");
  EXPECT_EQ(results_dir(args), expected / "results");

  // Relative values are resolved against the working directory, so the test moves into dir/real
  // and moves back at the end.
  fs::path saved = fs::current_path();
  fs::current_path(dir / "real");
  args.project_root = "checkout/../checkout";
  EXPECT_EQ(project_root(args), expected);
  // An empty string and an unset value both fall back to the working directory.
  args.project_root = "";
  EXPECT_EQ(project_root(args), fs::current_path());
  args.project_root.reset();
  EXPECT_EQ(results_dir(args), fs::current_path() / "results");
  fs::current_path(saved);
}

}  // namespace
}  // namespace brisvane
