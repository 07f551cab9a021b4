#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "brisvane_bench/app/registration.h"
#include "brisvane_bench/core/files.h"
#include "tests/support/test_support.h"
#include "tests/support/test_tls.h"

namespace brisvane {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Reads an Exec value back the way a desktop environment does, written
// from the Desktop Entry rules rather than from our writer: first the
// key file's string escapes, then the quoting rule, then "%%". Returns the
// first argument, or nullopt when the value is malformed.
std::optional<std::string> first_exec_argument(const std::string& value) {
  std::string unescaped;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      unescaped += value[i];
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's': unescaped += ' '; break;
      case 'n': unescaped += '\n'; break;
      case 't': unescaped += '\t'; break;
      case 'r': unescaped += '\r'; break;
      case '\\': unescaped += '\\'; break;
      default: return std::nullopt;
    }
  }
  if (unescaped.empty() || unescaped[0] != '"') return std::nullopt;
  std::string arg;
  size_t i = 1;
  for (; i < unescaped.size() && unescaped[i] != '"'; ++i) {
    if (unescaped[i] == '\\') {
      const char next = i + 1 < unescaped.size() ? unescaped[i + 1] : '\0';
      if (next != '"' && next != '`' && next != '$' && next != '\\') return std::nullopt;
      arg += next;
      ++i;
    } else if (unescaped[i] == '%') {
      if (i + 1 >= unescaped.size() || unescaped[i + 1] != '%') return std::nullopt;  // a field code
      arg += '%';
      ++i;
    } else {
      arg += unescaped[i];
    }
  }
  if (i >= unescaped.size() || unescaped.substr(i) != "\" --handoff %u") return std::nullopt;
  return arg;
}

std::string exec_line(const std::string& entry) {
  const size_t at = entry.find("\nExec=");
  return entry.substr(at + 6, entry.find('\n', at + 1) - at - 6);
}

TEST(DesktopEntryTest, IsTheEightLineFile) {
  EXPECT_EQ(desktop_entry("/opt/Brisvane Benchmark/BrisvaneBenchmark"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Brisvane Benchmark\n"
            "Exec=\"/opt/Brisvane Benchmark/BrisvaneBenchmark\" --handoff %u\n"
            "Terminal=false\n"
            "NoDisplay=false\n"
            "MimeType=x-scheme-handler/brisvane-benchmark;\n"
            "Categories=Utility;\n");
}

TEST(DesktopEntryTest, AnyPathSurvivesTheExecQuoting) {
  const std::vector<std::string> paths = {
      "/opt/app/BrisvaneBenchmark",
      "/home/a\"b/app",
      "/home/$(touch pwned)/app",
      "/home/`id`/app",
      "/home/a\\b/app",
      "/home/100%u/app",
      "/home/%%/app",
      "/home/x\" --evil \"y/app",
      "/home/line\nbreak/app",
      "/home/tab\there/app",
      "/home/ends-with-backslash\\",
  };
  for (const std::string& path : paths) {
    const std::string entry = desktop_entry(path);
    // Still eight lines: nothing in the path can start a line of its own.
    EXPECT_EQ(std::count(entry.begin(), entry.end(), '\n'), 8) << path;
    EXPECT_EQ(first_exec_argument(exec_line(entry)), path) << exec_line(entry);
  }
  EXPECT_EQ(quote_exec_argument("/a$b"), "\"/a\\\\$b\"");
  EXPECT_EQ(quote_exec_argument("/a\\b"), "\"/a\\\\\\\\b\"");
}

// Stand-ins for the desktop tools: each appends its arguments to a log.
class LinuxRegistrationTest : public ::testing::Test {
 protected:
  LinuxRegistrationTest() : path_("PATH", (tmp_ / "bin").string()) {
    fs::create_directories(tmp_ / "bin");
    for (const char* tool : {"xdg-mime", "update-desktop-database"}) {
      const fs::path script = tmp_ / "bin" / tool;
      testing::write_text(script, "#!/bin/sh\necho \"" + std::string(tool) + " $*\" >> '" + log().string() +
                                      "'\nexit 3\n");
      fs::permissions(script, fs::perms::owner_all);
    }
    env_.platform = "linux";
    env_.home = tmp_ / "home";
  }
  fs::path log() const { return tmp_ / "tools.log"; }
  fs::path desktop_file() const { return tmp_ / "home/.local/share/applications/brisvane-benchmark.desktop"; }

  TempDir tmp_;
  ScopedEnv path_;
  RegistrationEnv env_;
};

TEST_F(LinuxRegistrationTest, WritesTheFileRunsTheToolsAndUnregisters) {
  const std::string exe = "/opt/brisvane/BrisvaneBenchmark";
  EXPECT_EQ(register_url_handler(exe, env_), desktop_file().string());
  const std::string first = testing::read_text(desktop_file());
  EXPECT_EQ(first, desktop_entry(exe));
  const std::string apps = (tmp_ / "home/.local/share/applications").string();
  EXPECT_EQ(testing::read_text(log()),
            "xdg-mime default brisvane-benchmark.desktop x-scheme-handler/brisvane-benchmark\n"
            "update-desktop-database " + apps + "\n");

  // Registering again gives the same file (and runs the tools again).
  EXPECT_EQ(register_url_handler(exe, env_), desktop_file().string());
  EXPECT_EQ(testing::read_text(desktop_file()), first);

  unregister_url_handler(env_);
  EXPECT_FALSE(fs::exists(desktop_file()));
  EXPECT_TRUE(fs::is_directory(apps));
  unregister_url_handler(env_);  // nothing left: not an error
}

TEST_F(LinuxRegistrationTest, WorksWithoutTheTools) {
  ScopedEnv empty_path("PATH", (tmp_ / "nowhere").string());
  register_url_handler("/opt/x/BrisvaneBenchmark", env_);
  EXPECT_TRUE(fs::exists(desktop_file()));
  EXPECT_FALSE(fs::exists(log()));
}

// Records every registry call.
class FakeRegistry : public RegistryAccess {
 public:
  void set_string(const std::string& key, const std::string& name, const std::string& value) override {
    calls.push_back("set " + key + " [" + name + "] = " + value);
  }
  bool delete_key(const std::string& key) override {
    calls.push_back("delete " + key);
    return key.find("shell") == std::string::npos;  // the sub-keys are "missing"
  }
  std::vector<std::string> calls;
};

TEST(WindowsRegistrationTest, WritesAndRemovesTheSchemeKey) {
  FakeRegistry registry;
  RegistrationEnv env;
  env.platform = "win32";
  env.registry = &registry;
  EXPECT_EQ(register_url_handler("C:\\Apps\\BrisvaneBenchmark.exe", env),
            "HKCU\\Software\\Classes\\brisvane-benchmark");
  EXPECT_EQ(registry.calls, (std::vector<std::string>{
                                "set Software\\Classes\\brisvane-benchmark [] = URL:Brisvane Benchmark",
                                "set Software\\Classes\\brisvane-benchmark [URL Protocol] = ",
                                "set Software\\Classes\\brisvane-benchmark\\shell\\open\\command [] = "
                                "\"C:\\Apps\\BrisvaneBenchmark.exe\" --handoff \"%1\"",
                            }));
  registry.calls.clear();
  unregister_url_handler(env);
  EXPECT_EQ(registry.calls, (std::vector<std::string>{
                                "delete Software\\Classes\\brisvane-benchmark\\shell\\open\\command",
                                "delete Software\\Classes\\brisvane-benchmark\\shell\\open",
                                "delete Software\\Classes\\brisvane-benchmark\\shell",
                                "delete Software\\Classes\\brisvane-benchmark",
                            }));
}

TEST(OtherPlatformRegistrationTest, MacOsDeclaresTheHandlerInTheBundle) {
  TempDir home;
  RegistrationEnv env;
  env.platform = "darwin";
  env.home = home.path();
  try {
    register_url_handler("/Applications/BrisvaneBenchmark.app/Contents/MacOS/BrisvaneBenchmark", env);
    ADD_FAILURE();
  } catch (const NotImplementedError& e) {
    EXPECT_STREQ(e.what(), "On macOS the link handler is declared in the app bundle's Info.plist.");
  }
  unregister_url_handler(env);
  EXPECT_TRUE(fs::is_empty(home.path()));
}

}  // namespace
}  // namespace brisvane
