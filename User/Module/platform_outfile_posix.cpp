#include "platform_outfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

bool open_output_file(QFile &file, bool append, QString &reason, bool &refused)
{
    refused = false;
    // Not O_TRUNC: a file that turns out not to be a regular one is left as it is. O_NONBLOCK:
    // a FIFO without a reader fails at once instead of holding the tool.
    const int fd =
        ::open(QFile::encodeName(file.fileName()).constData(),
               O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (append ? O_APPEND : 0), 0666);
    if (fd < 0) {
        refused = errno == ELOOP || errno == ENXIO;
        reason = errno == ELOOP   ? QStringLiteral("a symbolic link")
                 : errno == ENXIO ? QStringLiteral("not a regular file")
                                  : QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        refused = true;
        reason = QStringLiteral("not a regular file");
        ::close(fd);
        return false;
    }
    const int flags = fcntl(fd, F_GETFL);
    if ((!append && ftruncate(fd, 0) != 0) || flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        reason = QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
        return false;
    }
    const QIODevice::OpenMode mode =
        QIODevice::WriteOnly | QIODevice::Unbuffered | (append ? QIODevice::Append : QIODevice::NotOpen);
    if (!file.open(fd, mode, QFileDevice::AutoCloseHandle)) {
        reason = file.errorString();
        ::close(fd);
        return false;
    }
    return true;
}
