#include "platform_file.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <cerrno>

namespace
{

constexpr int kNameTries = 100;

} // namespace

std::FILE *CreateFileBeside(const std::string &path, std::string &newPath)
{
    for (int n = 0; n < kNameTries; ++n) {
        const std::string name = path + "." + std::to_string(_getpid()) + "-" + std::to_string(n) + ".part";
        const int fd = _open(name.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return nullptr;
        }
        std::FILE *file = _fdopen(fd, "wb");
        if (file == nullptr) {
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
    const bool written = std::fflush(file) == 0 && !std::ferror(file) && _commit(_fileno(file)) == 0;
    return std::fclose(file) == 0 && written;
}

bool ReplaceFileAtomically(const std::string &from, const std::string &to)
{
    return MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}
