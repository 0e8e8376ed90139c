/*
 * Settles what must be decided before any window can open: informational options, the working
 * folder and the report of a missing display. print_info_option walks the arguments and hands back
 * an exit code, or -1 to go on. enter_working_folder feeds the real folders of the process to
 * choose_working_folder, creates the tool's folders if the answer is a new place, and only then
 * changes into it. catch_display_failure installs a handler that gathers Qt's platform messages in
 * one file-level string and reads them when a fatal message arrives.
 */
#include "startup.h"

#include "platform_folders.h"

#include <QDir>
#include <QFileInfo>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr char kUserFolderName[] = "T3947_Headset_Config";
// enter_working_folder creates all three, but holds_tool_files looks only for the first two, so a
// folder with nothing but records does not count as a tool folder.
const char *const kToolFolders[] = {"settings", "internal_upg", "records"};

constexpr char kUsage[] = "Usage: T3947_Headset_Config [--help] [--version]\n";

constexpr char kHelpText[] =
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
    "Settings: settings/dDM5NDYuaW5p, one line of Base64 of the ini text\n"
    "(base64 -d shows it, base64 -w0 writes it). Typing the unlock code and Enter\n"
    "on the start window opens it in the settings editor, which lists every key\n"
    "when the file is missing or empty.\n"
    "\n"
    "Environment:\n"
    "  T3947_EXTRA_PORTS  colon-separated device paths probed besides ttyUSB* and\n"
    "                     ttyACM* (virtual headsets on ptys)\n"
    "  T3947_UNLOCK_CODE  the settings editor's unlock code (two capital letters\n"
    "                     and three digits; QW864 otherwise)\n"
    "  XDG_DATA_HOME      where the per-user working folder lies (an absolute path;\n"
    "                     a relative one is ignored)\n"
    "  DISPLAY, QT_QPA_PLATFORM  the display the windows open on\n"
    "\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n";

// Qt's own command-line options, which the application object takes out of the arguments;
// `value`: the next argument (or the text after "=") belongs to the option.
struct QtOption {
    const char *name;
    bool value;
};
// print_info_option rejects a dashed option that is missing here with exit code 2. A wrong `value`
// flag makes it either skip a real option or examine a value as if it were one.
const QtOption kQtOptions[] = {
    {"platform", true},        {"platformpluginpath", true},
    {"platformtheme", true},   {"plugin", true},
    {"qwindowgeometry", true}, {"qwindowtitle", true},
    {"qwindowicon", true},     {"geometry", true},
    {"title", true},           {"icon", true},
    {"display", true},         {"name", true},
    {"visual", true},          {"style", true},
    {"stylesheet", true},      {"session", true},
    {"qmljsdebugger", true},   {"reverse", false},
    {"widgetcount", false},    {"testability", false},
    {"nograb", false},         {"dograb", false},
    {"sync", false},
};

// The Qt option `arg` names ("-style", "--style", "-style=fusion"), or null.
const QtOption *qt_option(const char *arg)
{
    // The caller passes only arguments with a dash and at least one more character, so one or two
    // dashes can be skipped. For "-style=fusion" the name starts at "style" and len is 5, the
    // distance to the "=".
    const char *name = arg + (std::strncmp(arg, "--", 2) == 0 ? 2 : 1);
    const char *eq = std::strchr(name, '=');
    const size_t len = eq ? size_t(eq - name) : std::strlen(name);
    for (const QtOption &o : kQtOptions) {
        // The lengths must agree first: otherwise "platform" would also match the start of
        // "platformtheme", whose value flag need not be the same.
        if (std::strlen(o.name) == len && std::strncmp(o.name, name, len) == 0)
            return &o;
    }
    return nullptr;
}

// Plain files of these names do not count, only folders.
bool holds_tool_files(const QDir &dir)
{
    return QFileInfo(dir.filePath("settings")).isDir() || QFileInfo(dir.filePath("internal_upg")).isDir();
}

} // namespace

int print_info_option(int argc, const char *const *argv)
{
    // The first unknown option is remembered, not reported at once, so that a --help or --version
    // further along still wins.
    const char *unknown = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            std::fputs(kHelpText, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("T3947_Headset_Config %s\n", T3947_VERSION);
            return 0;
        }
        // Words that are no option (the value of a Qt option among them) pass, as always.
        if (argv[i][0] != '-' || argv[i][1] == '\0' || unknown != nullptr)
            continue;
        // For "-style fusion" the extra ++i steps over "fusion", so a value that begins with a
        // dash is not taken for an option. "-style=fusion" carries its value and skips nothing. If
        // the option is the last argument, the step just ends the loop.
        const QtOption *qt = qt_option(argv[i]);
        if (qt == nullptr)
            unknown = argv[i];
        else if (qt->value && std::strchr(argv[i], '=') == nullptr)
            ++i;
    }
    if (unknown == nullptr)
        return -1;
    std::fprintf(stderr, "T3947_Headset_Config: unknown option %s\n", unknown);
    std::fputs(kUsage, stderr);
    std::fputs("Try 'T3947_Headset_Config --help' for more information.\n", stderr);
    return 2;
}

namespace
{

// What Qt said while it looked for its platform plugin: the reason goes into the one line.
QString g_display_messages;

// Sorts messages three ways: ordinary ones are printed, non-fatal platform ones are stored, and a
// fatal one of any category ends the process.
void display_failure_handler(QtMsgType type, const QMessageLogContext &context, const QString &msg)
{
    // The prefix covers subcategories such as "qt.qpa.plugin"; the null check comes first because
    // strncmp must not be given a null category.
    const bool platform = context.category != nullptr && std::strncmp(context.category, "qt.qpa", 6) == 0;
    if (type != QtFatalMsg && !platform) {
        std::fprintf(stderr, "%s\n", qUtf8Printable(msg));
        return;
    }
    // Stored instead of printed: the text serves only to pick the reason once the fatal message
    // follows.
    if (type != QtFatalMsg) {
        g_display_messages += msg + '\n';
        return;
    }
    const QString display = qEnvironmentVariable("DISPLAY");
    QString reason;
    // The order matters: with neither variable set, that is the cause whatever Qt wrote. Otherwise
    // the stored messages decide between a refused connection and a plugin that did not load.
    if (display.isEmpty() && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"))
        reason = QStringLiteral("DISPLAY is not set");
    else if (g_display_messages.contains(QLatin1String("could not connect to display")))
        reason = QStringLiteral("cannot connect to display %1").arg(display);
    else
        reason = QStringLiteral("Qt's platform plugin could not be loaded");
    std::fprintf(stderr, "T3947_Headset_Config: no display (%s): start it in a desktop session\n",
                 qUtf8Printable(reason));
    // _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit
    // flush. Returning instead would let Qt abort the process after a fatal message.
    std::fflush(stderr);
    std::_Exit(kNoDisplayExitCode);
}

} // namespace

// The previous handler is not kept, so the caller has to install another one, or null for Qt's
// default, once the application object exists. Until then every fatal message is reported as a
// missing display.
void catch_display_failure()
{
    qInstallMessageHandler(display_failure_handler);
}

QString data_home_folder(const QString &xdg_data_home, const QString &home)
{
    if (!xdg_data_home.isEmpty() && QDir::isAbsolutePath(xdg_data_home))
        return xdg_data_home;
    // With no home either, the result is empty, which choose_working_folder, given it as
    // `data_home`, answers by keeping the current folder.
    return home.isEmpty() ? QString() : home + QStringLiteral("/.local/share");
}

QString choose_working_folder(const QString &current, const QString &home, const QString &data_home,
                              const QStringList &menu_folders)
{
    const QDir dir(current);
    // Symbolic links are resolved on both sides of the comparison, so a home reached through a
    // link is still recognised. canonicalPath is empty for a folder that does not exist; the
    // absolute path then stands in.
    const QString here = dir.canonicalPath().isEmpty() ? dir.absolutePath() : dir.canonicalPath();
    QStringList menu = menu_folders;
    menu.append(home);
    bool started_from_menu = here == QDir::rootPath();
    for (const QString &folder : menu) {
        // A menu folder that does not exist has an empty canonical path and must not match
        // anything.
        const QString menu_dir = QDir(folder).canonicalPath();
        started_from_menu = started_from_menu || (!menu_dir.isEmpty() && here == menu_dir);
    }
    // A start in /home/u without tool folders and with `data_home` /home/u/.local/share gives
    // /home/u/.local/share/T3947_Headset_Config; a start in /home/u/work stays there. `current` is
    // returned untouched, not as the resolved `here`, because enter_working_folder compares the
    // text to see whether to move.
    if (holds_tool_files(dir) || !started_from_menu || data_home.isEmpty())
        return current;
    return QDir(data_home).filePath(kUserFolderName);
}

bool enter_working_folder()
{
    const QString folder = choose_working_folder(QDir::currentPath(), QDir::homePath(), user_data_folder(),
                                                 menu_start_folders());
    // The same text means staying, and then no folder is created.
    if (folder == QDir::currentPath())
        return true;
    QDir dir(folder);
    // mkpath also creates missing parents and succeeds for folders that exist, so later starts
    // pass through here too. The change of folder comes last, so a failure leaves the process
    // where it was, though some folders may already have been created.
    for (const char *sub : kToolFolders) {
        if (!dir.mkpath(sub))
            return false;
    }
    return QDir::setCurrent(folder);
}
