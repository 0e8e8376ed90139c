#pragma once
// What main does before the application object exists: the informational options, which
// need no display, and the choice of the working folder, which must precede the first log
// line (debuglog.txt is opened relative to it).

#include <QString>
#include <QStringList>

// "--help" (or "-h") and "--version" anywhere in the arguments: the text is printed to
// standard output and the returned exit code is 0. An option that neither the tool nor Qt
// knows prints the usage to standard error and returns 2. -1: start the tool.
int print_info_option(int argc, const char *const *argv);

// Exit code of a start without a display: Qt's platform plugin could not be loaded.
constexpr int kNoDisplayExitCode = 1;

// Until the application object exists: a message handler that turns Qt's fatal failure to
// open a display into one line on standard error and the exit kNoDisplayExitCode, instead
// of its several lines and an abort with a core dump. Other messages go to standard error.
void catch_display_failure();

// $XDG_DATA_HOME when it is an absolute path (the XDG rules ignore a relative one), else
// `home` + "/.local/share".
QString data_home_folder(const QString &xdg_data_home, const QString &home);

// The folder the tool works in. `current` is kept when it holds "settings" or
// "internal_upg", and also when it is any folder other than `home`, the root folder or one of
// `menu_folders` (a start from a shell, as always). A start in one of those without them (a
// start from the desktop or Start menu) gets `data_home` + "/T3947_Headset_Config".
QString choose_working_folder(const QString &current, const QString &home, const QString &data_home,
                              const QStringList &menu_folders = {});

// Applies choose_working_folder to this process (data_home is the system's user data folder,
// menu_folders its menu start folders: platform_folders.h); a per-user folder is created with its
// settings, internal_upg and records folders. Returns false when the folder cannot be created or
// entered; the tool then stays where it was started.
bool enter_working_folder();
