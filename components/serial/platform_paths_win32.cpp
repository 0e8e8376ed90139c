/*
 * Gives the Windows answers on options and paths, asking the system for the program's own file
 * name.
 */
#include "platform_paths.h"

#include <windows.h>

bool OneOptionPerArgument()
{
    return false;
}

std::string FindNameInOtherCase(const std::string &)
{
    return "";
}

std::string ProgramFolder()
{
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // A result as large as the buffer means the path was cut short, so its folder is not used.
    if (n == 0 || n >= sizeof path)
        return ".";
    const std::string file(path, n);
    const size_t slash = file.find_last_of("\\/");
    return slash == std::string::npos ? "." : file.substr(0, slash);
}

const char *PathSeparator()
{
    return "\\";
}
