#include "platform_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace
{

constexpr int kNameTries = 100;

} // namespace

std::FILE *CreateFileBeside(const std::string &path, std::string &newPath)
{
    for (int n = 0; n < kNameTries; ++n) {
        const std::string name = path + "." + std::to_string(getpid()) + "-" + std::to_string(n) + ".part";
        // O_EXCL: a name that exists, a planted link included, is never written through.
        const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return nullptr;
        }
        std::FILE *file = fdopen(fd, "wb");
        if (file == nullptr) {
            close(fd);
            unlink(name.c_str());
            return nullptr;
        }
        newPath = name;
        return file;
    }
    return nullptr;
}

bool CloseFileDurably(std::FILE *file)
{
    const bool written = std::fflush(file) == 0 && !std::ferror(file) && fsync(fileno(file)) == 0;
    return std::fclose(file) == 0 && written;
}

bool ReplaceFileAtomically(const std::string &from, const std::string &to)
{
    return std::rename(from.c_str(), to.c_str()) == 0;
}
