/*
 * Bytes written to Master() arrive at s.Port and the reverse, while s.LogFile holds the log for
 * Log() and ClearLog(). The constructor cannot report failure, so check Ok() before using either
 * end or the log.
 */
#pragma once
// A session whose port is the slave of a fresh pty; the test plays the target on the master.
// The session log goes to a temporary file the test can read back.

#include "pcmails.h"
#include "serial_port.h"
#include "tick.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace radio_test
{

class PtySession
{
  public:
    PtySession()
    {
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0)
            return;
        termios t{};
        tcgetattr(master_, &t);
        // Raw mode stops the terminal layer from echoing bytes or translating line endings, which
        // would corrupt binary frames.
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
        char path[64];
        if (ttyname_r(slave, path, sizeof path) == 0) {
            s.Port = PortOpen(path, 115200, &s.PortFailure);
            s.PortBaud = 115200;
        }
        // Closed only after PortOpen has had its turn, so the slave side never drops to zero
        // openers in between.
        close(slave);
        s.LogFile = std::tmpfile();
        s.LogStartTick = s.LogLastTick = TickMs();
        s.Options.MailLogSetup = kLogOn;
    }
    ~PtySession()
    {
        if (s.Port != kPortNotOpen)
            PortClose(s.Port);
        if (s.LogFile)
            std::fclose(s.LogFile);
        if (master_ >= 0)
            close(master_);
    }
    PtySession(const PtySession &) = delete;
    PtySession &operator=(const PtySession &) = delete;

    bool Ok() const { return master_ >= 0 && s.Port != kPortNotOpen && s.LogFile; }
    int Master() const { return master_; }

    std::string Log()
    {
        std::fflush(s.LogFile);
        std::rewind(s.LogFile);
        std::string text;
        char buf[4096];
        size_t n;
        // Reading to the end leaves the position there, so later log writes append.
        while ((n = std::fread(buf, 1, sizeof buf, s.LogFile)) > 0)
            text.append(buf, n);
        return text;
    }
    void ClearLog()
    {
        // Flush first, or buffered text would reach the file after the truncation.
        std::fflush(s.LogFile);
        if (ftruncate(fileno(s.LogFile), 0) == 0)
            std::rewind(s.LogFile);
    }

    SessionContext s;

  private:
    int master_ = -1;
};

} // namespace radio_test
