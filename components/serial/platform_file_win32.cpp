/*
 * Opens and replaces output files through the C runtime and Win32. A safe replacement goes from
 * ResolveOutputTarget to CreateFileBeside, then CloseFileDurably, and only then
 * ReplaceFileAtomically, since Windows will not move a file the C runtime still holds open.
 * Devices have no contents to swap, so they are marked Stream and go to OpenOutputStream.
 * OpenOutputFile is the direct route: it empties an existing file in place.
 */
#include "platform_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace
{

constexpr int kNameTries = 100;

} // namespace

OutputTarget ResolveOutputTarget(const std::string &path)
{
    // NUL and CON are the devices a read-back may be sent to; everything else is a file.
    OutputTarget target;
    struct _stat64 st {
    };
    // A name that does not exist yet fails the stat and so becomes a ReplacePath.
    if (_stat64(path.c_str(), &st) == 0 && (st.st_mode & _S_IFCHR) != 0)
        target.Stream = true;
    else
        target.ReplacePath = path;
    return target;
}

std::FILE *OpenOutputStream(const std::string &path)
{
    return std::fopen(path.c_str(), "wb");
}

std::FILE *CreateFileBeside(const std::string &path, std::string &newPath)
{
    for (int n = 0; n < kNameTries; ++n) {
        // For out.hex in process 1234 the first try is out.hex.1234-0.part, then
        // out.hex.1234-1.part. Staying in the target's folder keeps the later move on one volume.
        const std::string name = path + "." + std::to_string(_getpid()) + "-" + std::to_string(n) + ".part";
        const int fd = _open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd < 0) {
            // Only a taken name is worth another number; any other error would come back on each
            // try.
            if (errno == EEXIST)
                continue;
            return nullptr;
        }
        std::FILE *file = _fdopen(fd, "wb");
        if (file == nullptr) {
            // Closed before the unlink, because Windows does not delete a file the C runtime holds
            // open.
            _close(fd);
            _unlink(name.c_str());
            return nullptr;
        }
        newPath = name;
        return file;
    }
    return nullptr;
}

bool CloseFileDurably(std::FILE *file)
{
    // The order matters: fflush hands the runtime's buffer to the system, and _commit then has the
    // system write it to the disk.
    const bool written = std::fflush(file) == 0 && !std::ferror(file) && _commit(_fileno(file)) == 0;
    // fclose stands first so that the file is closed even when an earlier step failed.
    return std::fclose(file) == 0 && written;
}

bool ReplaceFileAtomically(const std::string &from, const std::string &to)
{
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy,
    // which would not be one step.
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}

std::FILE *OpenOutputFile(const std::string &path, std::string &reason, bool &refused)
{
    refused = false;
    const DWORD attributes = GetFileAttributesA(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        refused = true;
        reason = "a symbolic link";
        return nullptr;
    }
    std::FILE *file = std::fopen(path.c_str(), "w");
    if (file == nullptr) {
        reason = std::strerror(errno);
        return nullptr;
    }
    // NUL, CON and COM ports open as files too.
    if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)))) != FILE_TYPE_DISK) {
        std::fclose(file);
        refused = true;
        reason = "not a regular file";
        return nullptr;
    }
    return file;
}

namespace
{

// The volume and index of a file, or false when it does not open.
bool FileIdentity(const std::string &path, BY_HANDLE_FILE_INFORMATION &info)
{
    // Zero access asks for the file's data only, not its contents, and full sharing avoids clashes
    // with other open handles. The backup flag lets folders open too.
    const HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = GetFileInformationByHandle(h, &info) != 0;
    CloseHandle(h);
    return ok;
}

} // namespace

bool SameFile(const std::string &a, const std::string &b)
{
    BY_HANDLE_FILE_INFORMATION ia{};
    BY_HANDLE_FILE_INFORMATION ib{};
    // The file index is one 64-bit number in two halves and is unique only within its volume, so
    // all three fields must agree.
    return FileIdentity(a, ia) && FileIdentity(b, ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

bool PathTaken(const std::string &path)
{
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}
