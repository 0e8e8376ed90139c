/*
 * Redirects standard output at descriptor level, so all later output through stdout follows, and
 * compares streams by the file behind them. Each redirection keeps a duplicate of the old
 * descriptor, which is what makes undoing it possible.
 */
#include "platform_console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::FILE *SplitStdoutForData()
{
    // Text still buffered must leave before the switch, or it would land on standard error.
    std::fflush(stdout);
    const int data = dup(STDOUT_FILENO);
    if (data < 0)
        return nullptr;
    if (dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        close(data);
        return nullptr;
    }
    std::FILE *stream = fdopen(data, "w");
    if (stream == nullptr) {
        dup2(data, STDOUT_FILENO);
        close(data);
    }
    return stream;
}

StdoutDiscarded::StdoutDiscarded()
{
    std::fflush(stdout);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0)
        return;
    saved_ = dup(STDOUT_FILENO);
    if (saved_ >= 0)
        dup2(null, STDOUT_FILENO);
    close(null);
}

StdoutDiscarded::~StdoutDiscarded()
{
    // Still -1 when nothing was redirected, so there is nothing to restore.
    if (saved_ < 0)
        return;
    // Flushed while stdout still points at /dev/null; later, the discarded text would appear.
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
}

bool StreamIsTerminal(std::FILE *stream)
{
    return isatty(fileno(stream)) == 1;
}

bool StreamsShareOneFile(std::FILE *a, std::FILE *b)
{
    struct stat sa {
    };
    struct stat sb {
    };
    return fstat(fileno(a), &sa) == 0 && fstat(fileno(b), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}
