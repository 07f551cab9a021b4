// The desktop app's window and link-registration modes, as the entry calls
// them. Each returns the process exit status and prints its own messages.
#ifndef BRISVANE_APP_APP_MODES_H_
#define BRISVANE_APP_APP_MODES_H_

#include <optional>
#include <string>

namespace brisvane {

// Opens the window, with |link| when the app was started from a website
// handoff; returns 0 when the window is closed. Without a window opener set
// (a build without the desktop window) it says the window is not available
// and returns 1.
int open_app_window(const std::optional<std::string>& link);

// What opens the window: the executable built with the desktop window sets it
// before the entry runs, so that the command line and its tests never link
// the widget toolkit.
using WindowOpener = int (*)(const std::optional<std::string>& link);
void set_window_opener(WindowOpener opener);

// Packaged build only: registers this executable as the handler of
// brisvane-benchmark:// links and prints where it was written (0), or writes
// the platform's refusal on standard error (1).
int register_url_handler_mode();

// Packaged build only: removes the registration silently (0).
int unregister_url_handler_mode();

}  // namespace brisvane

#endif  // BRISVANE_APP_APP_MODES_H_
