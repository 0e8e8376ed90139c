#include "platform_outfile.h"

#include <fcntl.h>
#include <io.h>
#include <string>
#include <windows.h>

namespace
{

QString system_text(DWORD error)
{
    wchar_t *text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                       FORMAT_MESSAGE_IGNORE_INSERTS,
                   nullptr, error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    const QString out =
        text ? QString::fromWCharArray(text).trimmed() : QStringLiteral("error %1").arg(error);
    LocalFree(text);
    return out;
}

} // namespace

bool open_output_file(QFile &file, bool append, QString &reason, bool &refused)
{
    refused = false;
    const std::wstring path = file.fileName().toStdWString();
    // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link (or junction) itself, never its target.
    HANDLE h = CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        reason = system_text(GetLastError());
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    const bool regular = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
                         !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY));
    if (!regular) {
        refused = true;
        reason = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                     ? QStringLiteral("a symbolic link")
                     : QStringLiteral("not a regular file");
        CloseHandle(h);
        return false;
    }
    if (!append &&
        (SetFilePointer(h, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER || !SetEndOfFile(h))) {
        reason = system_text(GetLastError());
        CloseHandle(h);
        return false;
    }
    const int fd =
        _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY | (append ? _O_APPEND : 0));
    if (fd < 0) {
        reason = QStringLiteral("no descriptor for the file");
        CloseHandle(h);
        return false;
    }
    const QIODevice::OpenMode mode =
        QIODevice::WriteOnly | QIODevice::Unbuffered | (append ? QIODevice::Append : QIODevice::NotOpen);
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        reason = file.errorString();
        _close(fd);
        return false;
    }
    return true;
}
