#pragma once
// Where the tool's per-user working folder lies and which start folders are a start from the
// system's menu, as each system has them.

#include <QString>
#include <QStringList>

// The folder of the user's own application data: $XDG_DATA_HOME (absolute) or
// ~/.local/share on Linux, %LOCALAPPDATA% on Windows; empty when the system does not say.
QString user_data_folder();

// Start folders besides the home folder and the root folder that mean a start from the
// system's menu: on Windows the program's own folder, which the installer's Start-menu entry
// starts it in for every user of the machine (Program Files, which an operator cannot write
// to); none on Linux.
QStringList menu_start_folders();
