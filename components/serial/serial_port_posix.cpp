// Serial ports on Linux: termios2 with BOTHER gives any rate (pty slaves included).
#include "serial_port.h"

#include "permission_advice.h"
#include "platform_sleep.h"
#include "port_lock.h"
#include "tick.h"

#include <asm/termbits.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace
{

constexpr uint32_t kSettleMs = 20;
// A write that makes no progress for this long past its wire time has failed (a port
// whose other side stopped reading); it must not hang the session.
constexpr uint64_t kWriteSlackMs = 2000;
// The rate a write's time bound assumes when the port's rate is not known.
constexpr uint32_t kSlowestRate = 9600;

int Fd(PortHandle port)
{
    return static_cast<int>(port);
}

bool Purge(int fd)
{
    return ioctl(fd, TCFLSH, TCIOFLUSH) == 0;
}

bool ApplyRate(int fd, uint32_t baud, bool rawSetup)
{
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0)
        return false;
    if (rawSetup) {
        t.c_iflag = 0; // binary: no break, parity, CR/NL or XON/XOFF handling
        t.c_oflag = 0;
        t.c_lflag = 0;
        t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | CSTOPB | PARENB | CRTSCTS);
        t.c_cflag |= CS8 | CREAD | CLOCAL;
        t.c_cc[VMIN] = 0; // reads return at once with what is there
        t.c_cc[VTIME] = 0;
    }
    t.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (ioctl(fd, TCSETS2, &t) != 0)
        return false;
    SleepMs(kSettleMs);
    return Purge(fd);
}

// The latency timer of a USB serial adapter, in ms: 1 is the shortest it takes.
constexpr const char *kLowLatencyTimerMs = "1";

// The adapter's latency_timer file for the tty fd, in the sysfs tree of the system (or of
// $ZP4_SYSFS_ROOT); empty when the device has none.
std::string LatencyTimerPath(int fd)
{
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode))
        return "";
    const char *root = std::getenv("ZP4_SYSFS_ROOT");
    const std::string path = std::string(root != nullptr && *root != '\0' ? root : "/sys") + "/dev/char/" +
                             std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev)) +
                             "/device/latency_timer";
    return access(path.c_str(), F_OK) == 0 ? path : "";
}

// The first line of a small file, without its line end; false when it cannot be read.
bool ReadValue(const std::string &path, std::string &value)
{
    std::ifstream in(path);
    return static_cast<bool>(std::getline(in, value));
}

bool WriteValue(const std::string &path, const std::string &value)
{
    std::ofstream out(path);
    out << value << '\n';
    out.close();
    return !out.fail();
}

// Character device majors of pty slaves: Unix98 (/dev/pts/N) and the old BSD ones (ttyp0).
constexpr unsigned kUnix98PtySlaveFirstMajor = 136;
constexpr unsigned kUnix98PtySlaveLastMajor = 143;
constexpr unsigned kBsdPtySlaveMajor = 3;

void Fail(PortOpenFailure *failure, const std::string &device, int error)
{
    if (failure == nullptr)
        return;
    *failure = PortOpenFailure();
    failure->Device = device;
    failure->Error = error;
    failure->Reason = std::strerror(error);
    if (error == EBUSY)
        failure->HeldBy = DescribePortHolder(FindPortHolder(device));
    else if (error == EACCES)
        failure->Advice = PortPermissionAdvice(device);
}

} // namespace

std::string PortDeviceName(unsigned portNumber)
{
    const char *dir = std::getenv("ZP4_COM_DIR");
    if (dir && *dir)
        return std::string(dir) + "/COM" + std::to_string(portNumber);
    return "/dev/ttyS" + std::to_string(portNumber - 1);
}

std::string PortResolvedName(const std::string &device)
{
    char resolved[PATH_MAX];
    return realpath(device.c_str(), resolved) != nullptr ? std::string(resolved) : device;
}

PortHandle PortOpen(const std::string &device, uint32_t baud, PortOpenFailure *failure)
{
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        Fail(failure, device, errno);
        return kPortNotOpen;
    }
    // No sharing: a second open of the device fails while we hold it (TIOCEXCL), and the
    // lock keeps out a second program that TIOCEXCL does not stop (root).
    if (!LockPortExclusive(fd)) {
        close(fd);
        Fail(failure, device, EBUSY);
        return kPortNotOpen;
    }
    if (ioctl(fd, TIOCEXCL) != 0 || !ApplyRate(fd, baud, true)) {
        Fail(failure, device, errno != 0 ? errno : EIO);
        close(fd);
        return kPortNotOpen;
    }
    int dtr = TIOCM_DTR;
    int rts = TIOCM_RTS;
    ioctl(fd, TIOCMBIS, &dtr); // refused by ptys; nothing depends on it there
    ioctl(fd, TIOCMBIC, &rts);
    return fd;
}

void PortClose(PortHandle port)
{
    const int fd = Fd(port);
    Purge(fd);
    ioctl(fd, TIOCNXCL); // the device may stay open elsewhere; let the next open in
    close(fd);
}

bool PortSetRate(PortHandle port, uint32_t baud)
{
    return ApplyRate(Fd(port), baud, false);
}

bool PortWrite(PortHandle port, const uint8_t *data, size_t length, uint32_t baud, std::string *fault)
{
    const int fd = Fd(port);
    const uint64_t wireMs = static_cast<uint64_t>(length) * 10u * 1000u / (baud > 0 ? baud : kSlowestRate);
    const uint64_t deadline = TickMs() + wireMs + kWriteSlackMs;
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            *fault = std::strerror(errno);
            return false;
        }
        const uint64_t now = TickMs();
        if (now >= deadline)
            return false;
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, static_cast<int>(deadline - now > 50 ? 50 : deadline - now));
    }
    // tcdrain(): returns once the UART has shifted out the last bit.
    while (ioctl(fd, TCSBRK, 1) != 0) {
        if (errno != EINTR) {
            *fault = std::strerror(errno);
            return false;
        }
    }
    return true;
}

size_t PortRead(PortHandle port, uint8_t *buffer, size_t maxLength, std::string *fault)
{
    if (maxLength == 0)
        return 0;
    const ssize_t n = read(Fd(port), buffer, maxLength);
    // A raw port returns 0 when nothing is there; a pty whose other side is gone gives EIO.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        *fault = std::strerror(errno);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

bool PortWaitReadable(PortHandle port, uint32_t timeoutMs, std::string *fault)
{
    pollfd p{Fd(port), POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeoutMs)) != 1)
        return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        // A hung-up line stays "readable" for ever. Its read tells why where it can (EIO); a
        // hung-up tty (an unplugged adapter, a pty whose other side closed) only reads 0.
        uint8_t byte = 0;
        if (read(Fd(port), &byte, 1) < 0)
            *fault = std::strerror(errno);
        else if (p.revents & POLLHUP)
            *fault = "the device hung up (POLLHUP)";
        else
            *fault = p.revents & POLLERR ? "the device reported an error (POLLERR)"
                                         : "not an open port (POLLNVAL)";
    }
    return true;
}

std::string PortAskLowLatency(PortHandle port, PortLatency &undo)
{
    const int fd = Fd(port);
    std::string line = "Low latency: ";
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        line += std::string("ASYNC_LOW_LATENCY refused (") + std::strerror(errno) + ")";
    } else if ((serial.flags & ASYNC_LOW_LATENCY) != 0) {
        line += "ASYNC_LOW_LATENCY already set";
    } else {
        serial.flags |= ASYNC_LOW_LATENCY;
        line += ioctl(fd, TIOCSSERIAL, &serial) == 0
                    ? std::string("ASYNC_LOW_LATENCY set")
                    : std::string("ASYNC_LOW_LATENCY refused (") + std::strerror(errno) + ")";
    }
    undo = PortLatency();
    const std::string timer = LatencyTimerPath(fd);
    std::string old;
    if (timer.empty())
        return line + ", no latency_timer";
    if (!ReadValue(timer, old))
        return line + ", " + timer + " not readable";
    if (old == kLowLatencyTimerMs)
        return line + ", latency_timer already 1 ms (" + timer + ")";
    if (!WriteValue(timer, kLowLatencyTimerMs))
        return line + ", " + timer + " not writable (" + old + " ms stays)";
    undo.TimerPath = timer;
    undo.TimerRestore = old;
    return line + ", latency_timer " + old + " -> 1 ms (" + timer + ")";
}

void PortUndoLowLatency(const PortLatency &undo)
{
    if (!undo.TimerPath.empty())
        WriteValue(undo.TimerPath, undo.TimerRestore);
}

bool PortIsVirtual(PortHandle port)
{
    struct stat st {
    };
    if (fstat(Fd(port), &st) != 0 || !S_ISCHR(st.st_mode))
        return false;
    const unsigned m = major(st.st_rdev);
    return (m >= kUnix98PtySlaveFirstMajor && m <= kUnix98PtySlaveLastMajor) || m == kBsdPtySlaveMajor;
}

void PortSetRts(PortHandle port, bool on)
{
    int rts = TIOCM_RTS;
    ioctl(Fd(port), on ? TIOCMBIS : TIOCMBIC, &rts);
}
