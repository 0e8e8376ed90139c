#pragma once
// What main does before the application object exists: the informational options, which
// need no display, and the choice of the working folder, which must precede the first log
// line (debuglog.txt is opened relative to it).

#include <QString>

// "--help" (or "-h") and "--version" anywhere in the arguments: the text is printed to
// standard output and the returned exit code is 0; -1 when neither is given.
int print_info_option(int argc, const char *const *argv);

// The folder the tool works in. `current` is kept when it holds "settings" or
// "internal_upg", and also when it is any folder other than `home` or the root folder (a
// start from a shell, as always). A start in `home` or the root folder without them (a start
// from the desktop menu) gets `data_home` + "/T3947_Headset_Config".
QString choose_working_folder(const QString &current, const QString &home, const QString &data_home);

// Applies choose_working_folder to this process (data_home is $XDG_DATA_HOME, by default
// ~/.local/share); a per-user folder is created with its settings, internal_upg and records
// folders. Returns false when the folder cannot be created or entered; the tool then stays
// where it was started.
bool enter_working_folder();
