/*
 * Locks a serial device with flock and finds the process behind such a lock by matching the
 * device's file identity against /proc/locks. A holder that cannot be found keeps Pid 0, which the
 * description turns into an empty text.
 */
#include "port_lock.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

bool LockPortExclusive(int fd)
{
    // A signal can interrupt the call, so EINTR tries again; any other error counts as not locked.
    while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR)
            return false;
    }
    return true;
}

PortHolder FindPortHolder(const std::string &device)
{
    PortHolder holder;
    struct stat st {
    };
    if (stat(device.c_str(), &st) != 0)
        return holder;
    // Lines of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 00:19:6 0 EOF"; a waiter's line
    // carries "->" and is not a holder.
    char node[64];
    // Must match the kernel's notation exactly: device numbers in hex, inode in decimal.
    std::snprintf(node, sizeof node, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        std::string index, kind, mode, access, where;
        long pid = 0;
        if (!(in >> index >> kind) || kind == "->" || kind != "FLOCK")
            continue;
        if (!(in >> mode >> access >> pid >> where) || where != node)
            continue;
        holder.Pid = pid;
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        // If the name cannot be read it stays empty and the id alone is reported.
        std::getline(comm, holder.Name);
        break;
    }
    return holder;
}

std::string DescribePortHolder(const PortHolder &holder)
{
    if (holder.Pid == 0)
        return "";
    std::string text = "process " + std::to_string(holder.Pid);
    if (!holder.Name.empty())
        text += " (" + holder.Name + ")";
    return text;
}
