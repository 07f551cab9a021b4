// Registering the app, per user and without administrator rights, as the
// handler of brisvane-benchmark:// links.
//
//  - Linux: {home}/.local/share/applications/brisvane-benchmark.desktop,
//    then "xdg-mime default" and "update-desktop-database" when they are on
//    the search path (their exit statuses are ignored).
//  - Windows: HKEY_CURRENT_USER\Software\Classes\brisvane-benchmark with
//    the "URL Protocol" marker and shell\open\command.
//  - macOS: the app bundle's property list declares the scheme when the
//    bundle is built, so nothing is written at run time.
// The platform, home directory, registry access and process runner can all
// be injected.
#ifndef BRISVANE_APP_REGISTRATION_H_
#define BRISVANE_APP_REGISTRATION_H_

#include <filesystem>
#include <stdexcept>
#include <string>

#include "brisvane_bench/core/process.h"

namespace brisvane {

inline constexpr const char* DESKTOP_FILE_NAME = "brisvane-benchmark.desktop";
// Below HKEY_CURRENT_USER.
inline constexpr const char* SCHEME_KEY = "Software\\Classes\\brisvane-benchmark";
// The same key as a person reads it.
inline constexpr const char* SCHEME_KEY_SHOWN = "HKCU\\Software\\Classes\\brisvane-benchmark";

// Registration asked for on a platform that declares the handler elsewhere.
class NotImplementedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The registry below HKEY_CURRENT_USER, as registration needs it. Key paths
// are relative to HKEY_CURRENT_USER and separated by backslashes.
class RegistryAccess {
 public:
  virtual ~RegistryAccess() = default;
  // Creates or opens |key| and sets its string value |name| ("" is the
  // key's default value) to |value|, as the plain string type. Throws
  // std::runtime_error when the registry refuses.
  virtual void set_string(const std::string& key, const std::string& name, const std::string& value) = 0;
  // Deletes |key| (which must have no sub-keys); false when it could not be
  // deleted, for instance because it does not exist.
  virtual bool delete_key(const std::string& key) = 0;
};

// The real registry on Windows; elsewhere an object whose every call throws
// std::runtime_error (nothing there may pretend to have written a key).
RegistryAccess& system_registry();

// "win32", "linux" or "darwin" (or "unknown"), as the build targets.
std::string current_platform();

struct RegistrationEnv {
  std::string platform = current_platform();
  std::filesystem::path home;          // empty: the user's home directory
  RegistryAccess* registry = nullptr;  // null: system_registry()
  ProcessRunner* runner = nullptr;     // null: system_process_runner()
};

// The desktop file for |executable|: eight lines, each ending in "\n". The
// path is quoted and escaped as the Desktop Entry rules require, so any
// path (quotes, "$", "`", "\", "%", spaces, line breaks) is passed to the
// program exactly and never changes what runs. Pure.
std::string desktop_entry(const std::filesystem::path& executable);

// The Exec argument for |path|: double-quoted, with the quote, backtick,
// dollar and backslash escaped by a backslash, "%" doubled, and then the key
// file's string escapes applied. Pure.
std::string quote_exec_argument(const std::string& path);

// The command value for the Windows key: the quoted path, " --handoff ",
// and "%1" in quotes. Pure.
std::string windows_command(const std::string& executable);

// Registers |executable| (the app's own absolute path) and returns what was
// written: the desktop file's path on Linux, SCHEME_KEY_SHOWN on Windows.
// Throws NotImplementedError "On macOS the link handler is declared in the
// app bundle's Info.plist." on any other platform; FileError when the
// desktop file cannot be written; std::runtime_error from the registry.
std::string register_url_handler(const std::filesystem::path& executable, const RegistrationEnv& env = {});

// Removes the registration: on Linux the desktop file if it exists (the
// default-handler setting made with xdg-mime is left alone); on Windows the
// command, open, shell and scheme keys in this order, skipping any that
// cannot be deleted; elsewhere nothing. Throws FileError when an existing
// desktop file cannot be removed.
void unregister_url_handler(const RegistrationEnv& env = {});

}  // namespace brisvane

#endif  // BRISVANE_APP_REGISTRATION_H_
