#include "platform_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr int kNameTries = 100;

// True when path names the file standard output writes to (/dev/stdout, /proc/self/fd/1, or
// the file a redirect opened).
bool IsStandardOutput(const std::string &path)
{
    struct stat st {
    }, out{};
    return stat(path.c_str(), &st) == 0 && fstat(STDOUT_FILENO, &out) == 0 && st.st_dev == out.st_dev &&
           st.st_ino == out.st_ino;
}

} // namespace

OutputTarget ResolveOutputTarget(const std::string &path)
{
    OutputTarget target;
    struct stat st {
    };
    // Renaming over a FIFO or a device would only replace its name; renaming over the file
    // standard output goes to would cut the console off from it.
    if (stat(path.c_str(), &st) == 0 && (!S_ISREG(st.st_mode) || IsStandardOutput(path))) {
        target.Stream = true;
        return target;
    }
    struct stat link {
    };
    if (lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
        target.ReplacePath = path;
        return target;
    }
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) == nullptr)
        target.Refused = "a symbolic link to nothing";
    else
        target.ReplacePath = resolved;
    return target;
}

std::FILE *OpenOutputStream(const std::string &path)
{
    // Standard output by another name: its own descriptor, so a redirect to a file is neither
    // truncated nor written over from its start.
    const int fd = IsStandardOutput(path) ? dup(STDOUT_FILENO) : open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    std::FILE *file = fdopen(fd, "wb");
    if (file == nullptr)
        close(fd);
    return file;
}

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

std::FILE *OpenOutputFile(const std::string &path, std::string &reason, bool &refused)
{
    refused = false;
    // Not O_TRUNC: a file that turns out not to be a regular one is left as it is. O_NONBLOCK:
    // a FIFO without a reader fails at once instead of holding the run.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        refused = errno == ELOOP || errno == ENXIO;
        reason = errno == ELOOP   ? "a symbolic link"
                 : errno == ENXIO ? "not a regular file"
                                  : std::strerror(errno);
        return nullptr;
    }
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        refused = true;
        reason = "not a regular file";
        close(fd);
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    std::FILE *file = nullptr;
    if (ftruncate(fd, 0) == 0 && flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
        file = fdopen(fd, "w");
    if (file == nullptr) {
        reason = std::strerror(errno);
        close(fd);
    }
    return file;
}

bool SameFile(const std::string &a, const std::string &b)
{
    struct stat sa {
    };
    struct stat sb {
    };
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

bool PathTaken(const std::string &path)
{
    struct stat st {
    };
    return lstat(path.c_str(), &st) == 0;
}
