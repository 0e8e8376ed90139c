#pragma once
// Reading back a session log that a test pointed at a temporary file.

#include <cstdio>
#include <string>

// Everything written to `f` so far, from its start.
inline std::string FileText(std::FILE *f)
{
    std::fflush(f);
    std::rewind(f);
    std::string text;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f))
        text.push_back(static_cast<char>(c));
    return text;
}
