/*
 * Writes or removes the per-user registration that makes this program open brisvane-benchmark
 * links. On Windows it sets three string values below HKEY_CURRENT_USER through a RegistryAccess.
 * On Linux it writes a desktop file into the user's applications directory and then runs two
 * desktop tools if they are found. The platform in RegistrationEnv picks the branch, and the same
 * struct supplies the home directory, the registry and the process runner, falling back to the
 * real ones. The Exec line is escaped in two passes, so any executable path survives both the
 * key-file parser and the Exec quoting rule.
 */
#include "brisvane_bench/app/registration.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "brisvane_bench/core/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

namespace brisvane {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMacMessage = "On macOS the link handler is declared in the app bundle's Info.plist.";
// Bounds each helper tool run, so a tool that hangs does not hold up registration.
constexpr double kToolTimeoutSeconds = 30.0;

// A prefix match on lower-case "linux". An upper-case "Linux" does not match.
bool is_linux(const std::string& platform) { return platform.rfind("linux", 0) == 0; }

// HOME (USERPROFILE on Windows) wins if it is non-empty. On POSIX the password entry of the real
// user id comes next. An empty path means neither was found.
fs::path user_home() {
#ifdef _WIN32
  if (const char* profile = std::getenv("USERPROFILE"); profile != nullptr && *profile != '\0') return profile;
  return {};
#else
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
  return {};
#endif
}

// An injected home is used as given, and only an empty one is looked up. With no home at all,
// FileError (ENOENT) is thrown before anything is written.
fs::path applications_dir(const RegistrationEnv& env) {
  const fs::path home = env.home.empty() ? user_home() : env.home;
  if (home.empty()) throw FileError("cannot find the home directory", ENOENT);
  return home / ".local" / "share" / "applications";
}

// A null injected registry means the process-wide one from system_registry().
RegistryAccess& registry_of(const RegistrationEnv& env) { return env.registry ? *env.registry : system_registry(); }

#ifdef _WIN32
// MB_ERR_INVALID_CHARS makes invalid UTF-8 fail instead of being replaced. The first call measures
// and the second fills. Empty text returns early because a zero-length conversion also returns 0,
// which would read as failure.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (n <= 0) throw std::runtime_error("registry text is not UTF-8");
  std::wstring out(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

class WindowsRegistry : public RegistryAccess {
 public:
  void set_string(const std::string& key, const std::string& name, const std::string& value) override {
    HKEY handle = nullptr;
    LSTATUS rc = ::RegCreateKeyExW(HKEY_CURRENT_USER, wide(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE, nullptr, &handle, nullptr);
    if (rc != ERROR_SUCCESS) throw std::runtime_error("cannot create registry key HKCU\\" + key);
    const std::wstring data = wide(value);
    // An empty name becomes nullptr, which addresses the key's default value. The byte count
    // includes the terminating wide null that REG_SZ data carries.
    rc = ::RegSetValueExW(handle, name.empty() ? nullptr : wide(name).c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    ::RegCloseKey(handle);
    if (rc != ERROR_SUCCESS) throw std::runtime_error("cannot set a value of registry key HKCU\\" + key);
  }
  bool delete_key(const std::string& key) override {
    // RegDeleteKeyW fails on a key that still has sub-keys, which is why unregistering goes
    // deepest first.
    return ::RegDeleteKeyW(HKEY_CURRENT_USER, wide(key).c_str()) == ERROR_SUCCESS;
  }
};
#else
// Writing throws, so no caller believes a key was written where no registry exists. Deleting just
// reports false.
class NoRegistry : public RegistryAccess {
 public:
  void set_string(const std::string& key, const std::string&, const std::string&) override {
    throw std::runtime_error("there is no registry on this system to write HKCU\\" + key);
  }
  bool delete_key(const std::string&) override { return false; }
};
#endif

// A tool that is not found is skipped silently, and its absolute path replaces the bare name as
// the first argument. A start failure is swallowed too, but other exceptions from run() propagate.
void run_if_found(ProcessRunner& runner, const std::string& program, std::vector<std::string> args) {
  const std::optional<std::string> found = find_program(program);
  if (!found) return;
  args.insert(args.begin(), *found);
  ProcessOptions options;
  options.timeout_seconds = kToolTimeoutSeconds;
  try {
    runner.run(args, options);  // the status is ignored: the file is what counts
  } catch (const ProcessStartError&) {
  }
}

}  // namespace

// A function-local static: one instance per process, built on the first call.
RegistryAccess& system_registry() {
#ifdef _WIN32
  static WindowsRegistry registry;
#else
  static NoRegistry registry;
#endif
  return registry;
}

std::string current_platform() {
#if defined(_WIN32)
  return "win32";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

std::string quote_exec_argument(const std::string& path) {
  // Quoting rule of the Exec key: inside double quotes, ", `, $ and \ take
  // a backslash; "%" is a field code unless doubled.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // The value is also a string of the key file, whose escapes are undone
  // before the quoting rule is read: every backslash doubles again, and a
  // line break must not end the line.
  std::string value;
  // For the path /a"b%c, the first pass gives "/a\"b%%c", and this pass doubles the backslash to
  // "/a\\"b%%c". Line breaks first become escapes here.
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

// "%u" stays outside the quotes and unescaped, because the launcher must still replace it with the
// opened link.
std::string desktop_entry(const fs::path& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Brisvane Benchmark\n"
         "Exec=" + quote_exec_argument(executable.string()) + " --handoff %u\n"
         "Terminal=false\n"
         "NoDisplay=false\n"
         "MimeType=x-scheme-handler/brisvane-benchmark;\n"
         "Categories=Utility;\n";
}

std::string windows_command(const std::string& executable) {
  // The path is quoted but not escaped. Windows replaces "%1" with the link when it starts the
  // command.
  return "\"" + executable + "\" --handoff \"%1\"";
}

std::string register_url_handler(const fs::path& executable, const RegistrationEnv& env) {
  // Only the exact text "win32" takes the registry branch.
  if (env.platform == "win32") {
    RegistryAccess& registry = registry_of(env);
    const std::string key = SCHEME_KEY;
    // The default value names the scheme, the empty "URL Protocol" value marks the key as a URL
    // scheme, and the command key holds the line that is started.
    registry.set_string(key, "", "URL:Brisvane Benchmark");
    registry.set_string(key, "URL Protocol", "");
    registry.set_string(key + "\\shell\\open\\command", "", windows_command(executable.string()));
    return SCHEME_KEY_SHOWN;
  }
  // Every other platform throws here, including "darwin" and "unknown".
  if (!is_linux(env.platform)) throw NotImplementedError(kMacMessage);

  const fs::path dir = applications_dir(env);
  std::error_code ec;
  // Succeeds when the directory already exists. The error-code form lets a failure become
  // FileError.
  fs::create_directories(dir, ec);
  if (ec) throw FileError("cannot create " + dir.string() + ": " + ec.message(), ec.value());
  const fs::path file = dir / DESKTOP_FILE_NAME;
  // The file is written before the tools run, since both tools read it.
  write_atomic(file, desktop_entry(executable));
  ProcessRunner& runner = env.runner ? *env.runner : system_process_runner();
  run_if_found(runner, "xdg-mime", {"default", DESKTOP_FILE_NAME, "x-scheme-handler/brisvane-benchmark"});
  run_if_found(runner, "update-desktop-database", {dir.string()});
  return file.string();
}

void unregister_url_handler(const RegistrationEnv& env) {
  if (env.platform == "win32") {
    RegistryAccess& registry = registry_of(env);
    const std::string key = SCHEME_KEY;
    // Deepest key first, because delete_key fails while sub-keys remain. Each result is ignored,
    // so missing keys from a partial registration do not stop the rest.
    for (const std::string& sub : {key + "\\shell\\open\\command", key + "\\shell\\open", key + "\\shell", key}) {
      registry.delete_key(sub);
    }
    return;
  }
  // Unlike registering, other platforms are a silent no-op here.
  if (!is_linux(env.platform)) return;
  const fs::path file = applications_dir(env) / DESKTOP_FILE_NAME;
  std::error_code ec;
  // A file that does not exist sets no error, so only a real removal failure throws.
  fs::remove(file, ec);
  if (ec) throw FileError("cannot remove " + file.string() + ": " + ec.message(), ec.value());
}

}  // namespace brisvane
