/*
 * Does the descriptor work on standard output with the C runtime's numbers (1 for output, 2 for
 * error) and compares streams through their Windows handles. Redirections flush first, since
 * buffered text goes wherever the descriptor points when it is written.
 */
#include "platform_console.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

std::FILE *SplitStdoutForData()
{
    std::fflush(stdout);
    const int data = _dup(1);
    if (data < 0)
        return nullptr;
    if (_dup2(2, 1) < 0) {
        _close(data);
        return nullptr;
    }
    std::FILE *stream = _fdopen(data, "w");
    // Without a stream the split has failed, so standard output is pointed back before the
    // duplicate is closed.
    if (stream == nullptr) {
        _dup2(data, 1);
        _close(data);
    }
    return stream;
}

StdoutDiscarded::StdoutDiscarded()
{
    std::fflush(stdout);
    const int null = _open("NUL", _O_WRONLY);
    if (null < 0)
        return;
    saved_ = _dup(1);
    if (saved_ >= 0)
        _dup2(null, 1);
    _close(null);
}

StdoutDiscarded::~StdoutDiscarded()
{
    if (saved_ < 0)
        return;
    // Must come before the restore, so that discarded text still goes to NUL.
    std::fflush(stdout);
    _dup2(saved_, 1);
    _close(saved_);
}

bool StreamIsTerminal(std::FILE *stream)
{
    return _isatty(_fileno(stream)) != 0;
}

bool StreamsShareOneFile(std::FILE *a, std::FILE *b)
{
    const HANDLE ha = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(a)));
    const HANDLE hb = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(b)));
    if (ha == hb)
        return true;
    // Two handles of one console, or of one file.
    DWORD mode = 0;
    // GetConsoleMode succeeds only for console handles, so two successes mean both streams reach
    // the console.
    if (GetConsoleMode(ha, &mode) && GetConsoleMode(hb, &mode))
        return true;
    BY_HANDLE_FILE_INFORMATION ia{};
    BY_HANDLE_FILE_INFORMATION ib{};
    // Volume serial number and file index together identify a file; if either query fails, the
    // streams count as separate.
    return GetFileInformationByHandle(ha, &ia) && GetFileInformationByHandle(hb, &ib) &&
           ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}
