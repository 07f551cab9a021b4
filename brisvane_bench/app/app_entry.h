// The desktop executable's entry: chooses a mode from its arguments.
#ifndef BRISVANE_APP_APP_ENTRY_H_
#define BRISVANE_APP_APP_ENTRY_H_

namespace brisvane {

int app_main(int argc, char** argv);

}  // namespace brisvane

#endif  // BRISVANE_APP_APP_ENTRY_H_
