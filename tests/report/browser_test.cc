// Opens the report in a real headless browser: the DOM it builds must hold
// hostile values as text, and the page is screenshotted in light and dark
// mode under the build tree for a person to look at.
#include <gtest/gtest.h>

#include "brisvane_bench/core/files.h"
#include "brisvane_bench/core/process.h"
#include "brisvane_bench/evidence/envelope.h"
#include "brisvane_bench/report/quick_report.h"
#include "tests/report/report_fixture.h"
#include "tests/support/test_support.h"

namespace brisvane::report {
namespace {

using Words = std::vector<std::string>;

std::optional<std::string> chromium() {
  for (const char* name : {"/usr/bin/chromium", "chromium"}) {
    if (auto found = find_program(name)) return found;
  }
  return std::nullopt;
}

// Runs the browser headless, isolated from any profile and the network.
ProcessResult browse(const std::string& browser, const testing::TempDir& profile, const Words& extra,
                     const fs::path& page) {
  Words argv = {browser,
                "--headless",
                "--no-sandbox",
                "--disable-gpu",
                "--disable-quic",
                "--no-first-run",
                "--disable-background-networking",
                "--disable-component-update",
                "--disable-sync",
                "--user-data-dir=" + profile.path().string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("file://" + page.string());
  ProcessOptions options;
  options.timeout_seconds = 120;
  return system_process_runner().run(argv, options);
}

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    browser_ = chromium();
    if (!browser_) GTEST_SKIP() << "chromium is not installed; the report is not checked in a browser";
    const Json env = testing::with_hostile_values(testing::upload_safe_quick(testing::QuickShape::kPassed));
    html_ = render_quick_report(
        env, evidence::load_envelope_schema(testing::source_dir() / "schema/evidence-envelope-v1.schema.json"));
    write_atomic(page(), html_);
  }
  fs::path page() const { return tmp_ / "report.html"; }

  std::optional<std::string> browser_;
  testing::TempDir tmp_;
  std::string html_;
};

TEST_F(Browser, HostileValuesAreTextInTheDom) {
  testing::TempDir profile;
  const ProcessResult r = browse(*browser_, profile, {"--dump-dom"}, page());
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string& dom = r.out;
  ASSERT_NE(dom.find("<title>Quick result (dev)</title>"), std::string::npos) << dom;
  // Had either value become markup, the DOM would hold a script or an image
  // element, and the script would have renamed the page.
  EXPECT_EQ(dom.find("<script"), std::string::npos);
  EXPECT_EQ(dom.find("<img"), std::string::npos);
  EXPECT_EQ(dom.find("owned</title>"), std::string::npos);
  EXPECT_NE(dom.find("&lt;script&gt;document.title='owned'&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(dom.find("\"&gt;&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
  EXPECT_NE(dom.find("RECOMMENDED <span class=\"badge unknown\">not evaluated</span>"), std::string::npos);
}

TEST_F(Browser, ScreenshotsInLightAndDarkMode) {
  const fs::path out = testing::binary_dir() / "report-screenshots";
  fs::create_directories(out);
  struct Mode {
    const char* name;
    Words flags;
  };
  const std::vector<Mode> modes = {
      {"light", {"--blink-settings=preferredColorScheme=1"}},
      {"dark", {"--force-dark-mode", "--blink-settings=preferredColorScheme=0"}},
  };
  std::vector<std::string> shots;
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.name);
    testing::TempDir profile;
    const fs::path png = out / (std::string("quick-report-") + mode.name + ".png");
    fs::remove(png);
    Words flags = mode.flags;
    flags.push_back("--window-size=1100,2600");
    flags.push_back("--hide-scrollbars");
    flags.push_back("--screenshot=" + png.string());
    const ProcessResult r = browse(*browser_, profile, flags, page());
    ASSERT_TRUE(r.ok()) << r.err;
    ASSERT_TRUE(fs::exists(png));
    const std::string bytes = read_file(png);
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
    shots.push_back(bytes);
  }
  // The colours follow the reader's setting: the two pictures differ.
  EXPECT_NE(shots[0], shots[1]);
}

}  // namespace
}  // namespace brisvane::report
