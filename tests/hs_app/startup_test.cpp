// Before the application object: the informational options and the working folder rule.

#include "startup.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{

// Checks the two steps that come before the application object: answering or refusing command-line
// options, and picking the folder the tool works in. The option tests call print_info_option with
// argument lists and capture both output streams. The folder tests go from the pure rules,
// data_home_folder and choose_working_folder, which get their paths as arguments, to
// enter_working_folder, which acts on the real environment and current folder. The pure rules run
// from tables, so a new case is a new row, while the last test must put the process state back.
TEST(InfoOption, HelpOrVersionAnywhereEndsTheStartWithZero)
{
    // The expected rc is -1 when the start goes on, 0 when help or version was printed, and 2 when
    // an option was refused. The printed text is only the beginning of stdout.
    struct Row {
        std::vector<const char *> args;
        int rc;
        const char *printed;
    };
    const Row rows[] = {
        {{"tool"}, -1, ""},
        {{"tool", "-platform", "offscreen"}, -1, ""}, // Qt's own options pass through
        {{"tool", "--help"}, 0, "Usage: T3947_Headset_Config"},
        {{"tool", "-style", "fusion", "-h"}, 0, "Usage: T3947_Headset_Config"},
        {{"tool", "--version"}, 0, "T3947_Headset_Config "},
        {{"tool", "--platform", "offscreen", "-style=fusion", "-reverse"}, -1, ""},
        {{"tool", "-platform", "-weird-value"}, -1, ""}, // a value is no option
        {{"tool", "stray-word"}, -1, ""},                // no option: passed on as always
        {{"tool", "--versions"}, 2, ""},
        {{"tool", "--bogus-option"}, 2, ""},
        {{"tool", "-x", "--help"}, 0, "Usage: T3947_Headset_Config"}, // help wins
    };
    for (const Row &r : rows) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The vector holds no closing null pointer, so the count is the only bound on the
        // arguments.
        const int rc = print_info_option(static_cast<int>(r.args.size()), r.args.data());
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, r.rc) << r.args.back();
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. An empty prefix matches any output, which is why the next check demands empty
        // stdout for nonzero results.
        EXPECT_EQ(out.rfind(r.printed, 0), 0u) << r.args.back() << ": " << out;
        if (r.rc != 0) {
            EXPECT_TRUE(out.empty()) << out;
        }
        // The message must name the refused option, taken here from the last argument, so a row
        // expecting 2 has to end with it: "--versions" must give "unknown option --versions".
        if (r.rc == 2) {
            EXPECT_NE(err.find("unknown option " + std::string(r.args.back())), std::string::npos) << err;
            EXPECT_NE(err.find("Usage: T3947_Headset_Config"), std::string::npos) << err;
        } else {
            EXPECT_TRUE(err.empty()) << err;
        }
    }
}

TEST(InfoOption, HelpNamesTheWorkingFolderTheSettingsFileAndTheEnvironment)
{
    const char *args[] = {"tool", "--help"};
    testing::internal::CaptureStdout();
    print_info_option(2, args);
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char *text : {"Working folder:", "settings/dDM5NDYuaW5p", "T3947_EXTRA_PORTS",
                             "T3947_UNLOCK_CODE", "XDG_DATA_HOME", "DISPLAY"})
        EXPECT_NE(out.find(text), std::string::npos) << text;
}

TEST(WorkingFolder, DataHomeIgnoresARelativeXdgDataHome)
{
    struct Row {
        const char *xdg;
        const char *home;
        const char *folder;
    } rows[] = {
        {"/srv/data", "/home/op", "/srv/data"},
        {"", "/home/op", "/home/op/.local/share"},
        {"data", "/home/op", "/home/op/.local/share"},    // relative: ignored
        {"./share", "/home/op", "/home/op/.local/share"}, // relative: ignored
        {"", "", ""},                                     // no home: no per-user folder
    };
    // QString treats null and empty as equal, so the row without a home accepts either.
    for (const Row &r : rows)
        EXPECT_EQ(data_home_folder(r.xdg, r.home), QString(r.folder)) << r.xdg;
}

// A home folder with a shop folder in it and a data folder beside it, new for each case.
struct Folders {
    Folders()
    {
        root = QDir(tmp.path());
        root.mkpath("home/shop");
        root.mkpath("data");
        root.mkpath("program");
        home = root.filePath("home");
        data = root.filePath("data");
        // Only the path is built here; the folder itself is not made, so a test can show that the
        // first start creates it.
        user_folder = data + "/T3947_Headset_Config";
    }

    QTemporaryDir tmp;
    QDir root;
    QString home, data, user_folder;
};

TEST(WorkingFolder, KeepsAShellFolderAndMovesAMenuStart)
{
    struct Row {
        const char *what;
        const char *make_dir;  // created below `current` first ("" for none)
        const char *make_file; // a plain file of that name below `current` ("" for none)
        const char *current;   // below the temporary root, or "/" for the root folder
        bool program_is_menu;  // the program's folder is a menu start folder (Windows)
        bool user;             // the per-user folder is chosen
    };
    const Row rows[] = {
        {"home without the tool's folders: a start from the menu", "", "", "home", false, true},
        {"the root folder: a menu started by a system service", "", "", "/", false, true},
        {"home holding settings/ works there as before", "settings", "", "home", false, false},
        {"home holding internal_upg/ works there as before", "internal_upg", "", "home", false, false},
        {"a file named settings is no settings folder", "", "settings", "home", false, true},
        {"any other folder is a start from a shell", "", "", "home/shop", false, false},
        {"the program's folder: a start from the Start menu", "", "", "program", true, true},
        {"the program's folder holding settings/ works there", "settings", "", "program", true, false},
        {"the program's folder where it is no menu start folder", "", "", "program", false, false},
    };
    for (const Row &r : rows) {
        // Fresh folders keep rows apart: the settings folder made in home by the third row would
        // otherwise stand where the fifth row needs a plain file.
        Folders f;
        // This row works on the machine's real root folder, so it must leave make_dir and
        // make_file empty.
        const QString current = QString(r.current) == "/" ? QDir::rootPath() : f.root.filePath(r.current);
        if (*r.make_dir) {
            ASSERT_TRUE(QDir(current).mkpath(r.make_dir));
        }
        if (*r.make_file) {
            QFile file(QDir(current).filePath(r.make_file));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        // With an empty list no folder counts as a menu start folder. The first and last "program"
        // rows differ only in this list, and so in the result.
        const QStringList menu = r.program_is_menu ? QStringList{f.root.filePath("program")} : QStringList();
        EXPECT_EQ(choose_working_folder(current, f.home, f.data, menu), r.user ? f.user_folder : current)
            << r.what;
    }
}

TEST(WorkingFolder, FirstMenuStartCreatesTheUserFolderAndEntersIt)
{
    Folders f;
    const QString &home = f.home, &data = f.data, &user_folder = f.user_folder;
    const QString old = QDir::currentPath();
    const QByteArray old_home = qgetenv("HOME"), old_data = qgetenv("XDG_DATA_HOME");
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_DATA_HOME", data.toUtf8());
    ASSERT_TRUE(QDir::setCurrent(home));

    EXPECT_TRUE(enter_working_folder());
    // Kept as the system reports it, for comparison with the second start and for the check after
    // the folder has been left.
    const QString now = QDir::currentPath();
    for (const char *sub : {"settings", "internal_upg", "records"})
        EXPECT_TRUE(QDir(user_folder).exists(sub)) << sub;
    // a second start finds the folder and enters it again
    ASSERT_TRUE(QDir::setCurrent(home));
    EXPECT_TRUE(enter_working_folder());
    EXPECT_EQ(QDir::currentPath(), now);

    // Leaves the temporary tree before f removes it at the end of the test.
    QDir::setCurrent(old);
    qputenv("HOME", old_home);
    qputenv("XDG_DATA_HOME", old_data);
    // Canonical paths are compared because the temporary folder may be reached through a symbolic
    // link, which the reported current folder can show resolved.
    EXPECT_EQ(QDir(now).canonicalPath(), QDir(user_folder).canonicalPath());
}

} // namespace
