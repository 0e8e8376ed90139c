// Boot ROM behaviours the virtual chip has no switch for, played byte by byte on a pty: no
// ACK after SOH, no check byte after the block, STX before the ACK, a byte other than STX before
// each attempt.
// And the boot lock: one download at a time, the other sessions' link operations wait.

#include "boot.h"
#include "boot_lock.h"
#include "error_codes.h"
#include "pty_session.h"
#include "serial_link.h"
#include "session_report.h"
#include "target_images.h"
#include "tick.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using namespace radio_test;

constexpr uint32_t kAnnounceEveryMs = 30;
constexpr uint32_t kFirstStxAfterMs = 100;

// What the scripted boot ROM does once it has SOH and the two length bytes.
enum class AfterSoh {
    Silence,       // no ACK
    AckNoCheck,    // ACK, takes the block, never sends the check byte
    StxAckNoCheck, // as AckNoCheck, after two STX it sent before it saw the SOH
    NeverReached,  // it announces with a wrong byte, so no SOH comes
};

struct RomScript {
    uint8_t Announce; // sent every 30 ms while waiting for SOH (after one first STX)
    AfterSoh Reply;
    uint32_t SilenceMs; // how long it stays quiet after SOH before announcing again
};

class ScriptedBootRom
{
  public:
    ScriptedBootRom(int master, RomScript script) : master_(master), script_(script)
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedBootRom()
    {
        stop_ = true;
        thread_.join();
    }
    std::vector<std::vector<uint8_t>> Headers()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return headers_;
    }

  private:
    void Send(uint8_t b)
    {
        if (write(master_, &b, 1) != 1)
            stop_ = true;
    }
    void Run()
    {
        // The first STX comes once the PC listens at its boot rate (a rate change purges input).
        std::this_thread::sleep_for(std::chrono::milliseconds(kFirstStxAfterMs));
        Send(STX);
        std::vector<uint8_t> in;
        uint64_t nextAnnounce = TickMs() + kAnnounceEveryMs;
        uint64_t quietUntil = 0;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 2) == 1 && (p.revents & POLLIN)) {
                uint8_t buf[8192];
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0 && TickMs() >= quietUntil)
                    in.insert(in.end(), buf, buf + n);
            }
            if (in.size() >= 3 && in[0] == SOH) {
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    headers_.push_back({in.begin(), in.begin() + 3});
                }
                if (script_.Reply == AfterSoh::StxAckNoCheck) {
                    Send(STX);
                    Send(STX);
                }
                if (script_.Reply == AfterSoh::AckNoCheck || script_.Reply == AfterSoh::StxAckNoCheck)
                    Send(ACK);
                in.clear();
                // Whatever comes while quiet (the block) is swallowed.
                quietUntil = TickMs() + script_.SilenceMs;
                nextAnnounce = quietUntil;
            } else if (!in.empty() && in[0] != SOH) {
                in.erase(in.begin());
            }
            if (TickMs() >= nextAnnounce) {
                Send(script_.Announce);
                nextAnnounce = TickMs() + kAnnounceEveryMs;
            }
        }
    }

    int master_;
    RomScript script_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> headers_;
    std::thread thread_;
};

struct AttemptCase {
    const char *Name;
    uint32_t Target;
    int32_t Freq;
    RomScript Script;
    int Result;
    size_t Headers; // SOH headers the ROM saw
};

TEST(BootAttempts, FiveFailedAttemptsEndWithTheLastAttemptsCode)
{
    // SC14441 at 24 MHz: a 784-byte block at 22222 baud, a check-byte wait of 529 ms.
    const std::vector<AttemptCase> cases = {
        {"no ACK after SOH",
         SC14450_EXT_FLASH_BMC,
         FREQ_10_368MHZ,
         {STX, AfterSoh::Silence, 300},
         ZP4_ERR_DOWNLOAD_NO_ACK,
         5},
        {"no check byte after the block",
         SC14441_EXT_QSPI_FLASH_BMC,
         FREQ_24MHZ,
         {STX, AfterSoh::AckNoCheck, 700},
         ZP4_ERR_DOWNLOAD_NO_CHK,
         5},
        // Announcements still on their way (or read late by a busy PC) are no answer to SOH.
        {"STX bytes before the ACK, then no check byte",
         SC14441_EXT_QSPI_FLASH_BMC,
         FREQ_24MHZ,
         {STX, AfterSoh::StxAckNoCheck, 700},
         ZP4_ERR_DOWNLOAD_NO_CHK,
         5},
        {"another byte than STX before each attempt",
         SC14450_EXT_FLASH_BMC,
         FREQ_10_368MHZ,
         {0x55, AfterSoh::NeverReached, 0},
         ZP4_ERR_DOWNLOAD_NO_STX,
         0},
    };
    struct Outcome {
        int Result = -1;
        std::vector<uint32_t> Events;
        std::vector<std::vector<uint8_t>> Headers;
        bool Ok = false;
    };
    std::vector<Outcome> outcomes(cases.size());
    std::vector<std::thread> runs;
    for (size_t i = 0; i < cases.size(); ++i) {
        runs.emplace_back([&, i] {
            PtySession pty;
            if (!pty.Ok())
                return;
            outcomes[i].Ok = true;
            pty.s.Options.Target = cases[i].Target;
            pty.s.Options.TargetFreq = cases[i].Freq;
            std::vector<uint32_t> &events = outcomes[i].Events;
            pty.s.Options.ProgressCallBackFunc = [&events](const ProgressRecord &r) {
                events.push_back(r.event);
            };
            ScriptedBootRom rom(pty.Master(), cases[i].Script);
            outcomes[i].Result = DownloadTargetCode(pty.s);
            outcomes[i].Headers = rom.Headers();
        });
    }
    for (std::thread &t : runs)
        t.join();

    for (size_t i = 0; i < cases.size(); ++i) {
        const AttemptCase &c = cases[i];
        const Outcome &o = outcomes[i];
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(o.Ok);
        EXPECT_EQ(o.Result, c.Result);
        EXPECT_EQ(o.Events, (std::vector<uint32_t>{BEGIN_DOWNLOAD_FLASHLOADER_PROGRSS_EVENT,
                                                   TARGET_IN_BOOT_MODE_PROGRESS_EVENT,
                                                   END_DOWNLOAD_FLASHLOADER_PROGRSS_EVENT}));
        ASSERT_EQ(o.Headers.size(), c.Headers);
        const size_t length = FirstStageImage(c.Target, c.Freq)->Length;
        for (const std::vector<uint8_t> &h : o.Headers)
            EXPECT_EQ(h, (std::vector<uint8_t>{SOH, static_cast<uint8_t>(length),
                                               static_cast<uint8_t>(length >> 8)}));
    }
}

TEST(BootLock, OneDownloadAtATimeAndOthersLinkOperationsWait)
{
    PtySession a, b;
    ASSERT_TRUE(a.Ok() && b.Ok());
    a.s.Options.SessionId = 1;
    b.s.Options.SessionId = 2;
    std::atomic<uint64_t> releasedAt{0};
    std::atomic<bool> held{false};
    std::thread owner([&] {
        BootLockHold hold(a.s);
        held = true;
        EXPECT_EQ(ProcessBootLock().Owner.load(), 1u);
        // The owner's own link operations do not wait for itself.
        const uint64_t before = TickMs();
        const uint8_t byte = 0x5A;
        EXPECT_EQ(SIOWrite(a.s, &byte, 1), ZP4_SUCCESS);
        EXPECT_LT(TickMs() - before, 50u);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        releasedAt = TickMs();
    });
    while (!held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint8_t byte = 0xA5;
    EXPECT_EQ(SIOWrite(b.s, &byte, 1), ZP4_SUCCESS);
    const uint64_t wroteAt = TickMs();
    owner.join();
    EXPECT_GE(wroteAt, releasedAt.load());
    EXPECT_EQ(ProcessBootLock().Owner.load(), 0u);

    // A second download waits for the first one's lock: B holds only after A let go.
    std::atomic<uint64_t> aLeft{0};
    std::thread first([&] {
        BootLockHold hold(a.s);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        aLeft = TickMs();
    });
    while (ProcessBootLock().Owner.load() != 1u)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        BootLockHold hold(b.s);
        EXPECT_GE(TickMs(), aLeft.load());
        EXPECT_NE(aLeft.load(), 0u);
        EXPECT_EQ(ProcessBootLock().Owner.load(), 2u);
    }
    first.join();
}

} // namespace
