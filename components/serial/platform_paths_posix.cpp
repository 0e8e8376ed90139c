/*
 * Answers path questions with POSIX directory calls and Linux's /proc link to the running program.
 */
#include "platform_paths.h"

#include <dirent.h>
#include <strings.h>

#include <climits>
#include <unistd.h>

bool OneOptionPerArgument()
{
    return true;
}

std::string FindNameInOtherCase(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    // The folder of fw.hex is ".", of /fw.hex "/", and of a/fw.hex "a".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty())
        return "";
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return "";
    std::string found;
    int matches = 0;
    while (const dirent *e = readdir(dir)) {
        // The exact spelling is skipped, so only names that differ in case count as matches.
        if (strcasecmp(e->d_name, name.c_str()) == 0 && name != e->d_name) {
            found = e->d_name;
            ++matches;
        }
    }
    closedir(dir);
    if (matches != 1)
        return "";
    // The folder part is kept as given: a/FW.HEX becomes a/fw.hex.
    return slash == std::string::npos ? found : path.substr(0, slash + 1) + found;
}

std::string ProgramFolder()
{
    char path[PATH_MAX];
    // readlink adds no terminating zero, so the string is built from the returned length.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return ".";
    const std::string file(path, static_cast<size_t>(n));
    const size_t slash = file.rfind('/');
    return slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
}

const char *PathSeparator()
{
    return "/";
}
