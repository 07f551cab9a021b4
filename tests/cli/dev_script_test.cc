// The developer entry point ./dev, run against stand-in tools: what it asks
// the build system for decides how long a newcomer's first run takes.
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/process.h"
#include "tests/support/test_support.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;

void write_script(const fs::path& path, const std::string& body) {
  testing::write_text(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// `./dev quick` builds the program and nothing else: the tests and
// benchmarks belong to ./dev test and ./dev bench.
TEST(DevScript, QuickBuildsOnlyTheProgram) {
  testing::TempDir tmp;
  const fs::path tree = tmp / "checkout";
  fs::create_directories(tree / "build");
  fs::copy_file(testing::source_dir() / "dev", tree / "dev");
  testing::write_text(tree / "build" / "build.ninja", "");  // configured already
  write_script(tree / "build" / "brisvane-bench", "echo \"program: $*\"\n");
  const fs::path bin = tmp / "bin";
  const fs::path log = tmp / "cmake.log";
  write_script(bin / "cmake", "echo \"$*\" >> '" + log.string() + "'\n");
  write_script(bin / "dpkg-query", "printf 'install ok installed'\n");

  ProcessOptions options;
  options.timeout_seconds = 60;
  const char* path = std::getenv("PATH");
  options.env["PATH"] = bin.string() + ":" + (path ? path : "/usr/bin:/bin");
  const ProcessResult r = system_process_runner().run({"/bin/bash", (tree / "dev").string(), "quick", "--json"}, options);
  ASSERT_TRUE(r.ok()) << r.err;
  EXPECT_EQ(r.out, "program: quick --json\n");
  const std::string calls = read_file(log);
  EXPECT_NE(calls.find("--build build"), std::string::npos) << calls;
  EXPECT_NE(calls.find("--target brisvane-bench"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("\n", calls.find("--build")), calls.size() - 1) << "one build call: " << calls;
}

}  // namespace
}  // namespace brisvane
