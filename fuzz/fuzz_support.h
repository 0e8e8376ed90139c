#pragma once
// Shared by every fuzz target: a property check that names the broken property and aborts
// (libFuzzer and the replay driver both stop on the input that broke it and keep it), and a
// scratch working folder for the parsers that are reached through files.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#define FUZZ_REQUIRE(cond)                                                                                   \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond);                 \
            std::abort();                                                                                    \
        }                                                                                                    \
    } while (0)

namespace fuzz_support
{

// A fresh folder below TMPDIR (or /tmp) that becomes the working directory; it is removed
// when the process exits normally. Returns its path.
inline const char *EnterScratchDir()
{
    // A plain buffer: the exit handler must not outlive a std::string's destructor.
    static char dir[4096];
    if (dir[0] == '\0') {
        const char *tmp = std::getenv("TMPDIR");
        std::snprintf(dir, sizeof dir, "%s/zpfuzz.XXXXXX", tmp != nullptr && *tmp != '\0' ? tmp : "/tmp");
        if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
            std::perror("scratch folder");
            std::abort();
        }
        std::atexit([] {
            std::error_code ec;
            std::filesystem::current_path("/", ec);
            std::filesystem::remove_all(dir, ec);
        });
    }
    return dir;
}

// The parsers print their messages to standard output; a fuzzer run would drown in them.
// Findings are reported on standard error, which stays.
inline void SilenceStdout()
{
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
        std::abort();
}

} // namespace fuzz_support
