#include "startup.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>
#include <cstring>

namespace
{

constexpr char kUserFolderName[] = "T3947_Headset_Config";
const char *const kToolFolders[] = {"settings", "internal_upg", "records"};

constexpr char kHelpText[] = "Usage: T3947_Headset_Config [--help] [--version]\n"
                             "\n"
                             "Service tool for T3947 headsets on serial ports: finds the headsets, opens a\n"
                             "card per device, writes their configuration, changes their role and upgrades\n"
                             "their MCU and radio module.\n"
                             "\n"
                             "Working folder: the folder it is started in when that holds settings/ or\n"
                             "internal_upg/, or is any folder other than the home folder or /. Otherwise (a\n"
                             "start from the desktop menu) $XDG_DATA_HOME/T3947_Headset_Config, by default\n"
                             "~/.local/share/T3947_Headset_Config, created on the first start. It holds\n"
                             "settings/, internal_upg/, records/ and debuglog.txt.\n"
                             "\n"
                             "Environment: T3947_EXTRA_PORTS (colon-separated device paths probed besides\n"
                             "ttyUSB* and ttyACM*), T3947_UNLOCK_CODE (the settings editor's unlock code).\n"
                             "\n"
                             "  --help     print this text and exit\n"
                             "  --version  print the version and exit\n";

bool holds_tool_files(const QDir &dir)
{
    return QFileInfo(dir.filePath("settings")).isDir() || QFileInfo(dir.filePath("internal_upg")).isDir();
}

} // namespace

int print_info_option(int argc, const char *const *argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kHelpText, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("T3947_Headset_Config %s\n", T3947_VERSION);
            return 0;
        }
    }
    return -1;
}

QString choose_working_folder(const QString &current, const QString &home, const QString &data_home)
{
    const QDir dir(current);
    const QString here = dir.canonicalPath().isEmpty() ? dir.absolutePath() : dir.canonicalPath();
    const QString home_dir = QDir(home).canonicalPath();
    const bool started_from_menu = here == QDir::rootPath() || (!home_dir.isEmpty() && here == home_dir);
    if (holds_tool_files(dir) || !started_from_menu || data_home.isEmpty())
        return current;
    return QDir(data_home).filePath(kUserFolderName);
}

bool enter_working_folder()
{
    const QString data_home = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString folder = choose_working_folder(QDir::currentPath(), QDir::homePath(), data_home);
    if (folder == QDir::currentPath())
        return true;
    QDir dir(folder);
    for (const char *sub : kToolFolders) {
        if (!dir.mkpath(sub))
            return false;
    }
    return QDir::setCurrent(folder);
}
