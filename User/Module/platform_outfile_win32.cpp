#include "platform_outfile.h"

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
    // Without FILE_SHARE_DELETE nobody can rename or remove the file while this handle holds
    // it, so the name still means the file checked here when QFile opens it below.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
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
    const QIODevice::OpenMode mode =
        QIODevice::WriteOnly | QIODevice::Unbuffered | (append ? QIODevice::Append : QIODevice::Truncate);
    const bool opened = file.open(mode);
    if (!opened)
        reason = file.errorString();
    CloseHandle(h);
    return opened;
}
