// The serial link of a session over a real pty: the test holds the master end, the link
// opens the slave through $ZP4_COM_DIR/COM<n>, as ZP4 does on a production line.
#include "boot_lock.h"
#include "error_codes.h"
#include "log_text.h"
#include "permission_advice.h"
#include "platform_sleep.h"
#include "serial_link.h"
#include "serial_port.h"
#include "session_report.h"
#include "tick.h"

#include <gtest/gtest.h>

#include <asm/termbits.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

constexpr int kComPort = 7;

class SerialTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slavePath_ = ptsname(master_);
        // Hold the slave open like the virtual devices do, so the line stays up between opens.
        holder_ = open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(holder_, 0);
        termios2 t{};
        ASSERT_EQ(ioctl(master_, TCGETS2, &t), 0);
        t.c_iflag = 0;
        t.c_oflag = 0;
        t.c_lflag = 0;
        ASSERT_EQ(ioctl(master_, TCSETS2, &t), 0);
        char tmpl[] = "/tmp/zp4_com_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        comDir_ = tmpl;
        Link(kComPort);
        setenv("ZP4_COM_DIR", comDir_.c_str(), 1);
    }
    void TearDown() override
    {
        SIOClosed(s_);
        if (s_.LogFile)
            std::fclose(s_.LogFile);
        unsetenv("ZP4_COM_DIR");
        close(holder_);
        close(master_);
        std::system(("rm -rf '" + comDir_ + "'").c_str());
    }
    void Link(int n)
    {
        const std::string link = comDir_ + "/COM" + std::to_string(n);
        ASSERT_EQ(symlink(slavePath_.c_str(), link.c_str()), 0);
    }
    uint32_t MasterBaud()
    {
        termios2 t{};
        EXPECT_EQ(ioctl(master_, TCGETS2, &t), 0);
        return t.c_ospeed;
    }
    // What the link sent, collected at the master until want bytes came or 2 s passed.
    std::vector<uint8_t> MasterRead(size_t want)
    {
        std::vector<uint8_t> got;
        const uint64_t deadline = TickMs() + 2000;
        while (got.size() < want && TickMs() < deadline) {
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            uint8_t buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n > 0)
                got.insert(got.end(), buf, buf + n);
        }
        return got;
    }
    void MasterWrite(const std::vector<uint8_t> &bytes)
    {
        ASSERT_EQ(write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    // Turns the session's log on, into a temporary file read back by LogText().
    void LogToFile()
    {
        s_.LogFile = std::tmpfile();
        ASSERT_NE(s_.LogFile, nullptr);
        s_.Options.MailLogSetup = kLogOn;
        s_.LogStartTick = s_.LogLastTick = TickMs();
    }
    std::string LogText() { return FileText(s_.LogFile); }

    int master_ = -1;
    int holder_ = -1;
    std::string slavePath_;
    std::string comDir_;
    SerialSession s_;
};

TEST(PortMapping, ComNumberToDevice)
{
    unsetenv("ZP4_COM_DIR");
    EXPECT_EQ(PortDeviceName(1), "/dev/ttyS0");
    EXPECT_EQ(PortDeviceName(12), "/dev/ttyS11");
    setenv("ZP4_COM_DIR", "/run/zp4", 1);
    EXPECT_EQ(PortDeviceName(3), "/run/zp4/COM3");
    unsetenv("ZP4_COM_DIR");
}

TEST_F(SerialTest, OpenChecksPortNumberRange)
{
    Link(254);
    Link(255);
    struct {
        int port;
        bool opens;
    } const cases[] = {
        {0, false},   // no COM0
        {255, false}, // refused before the system is asked, although COM255 exists here
        {254, true},  // the highest port is tried
        {-1, false},  // "not given"
        {8, false},   // no such device
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        SerialSession s;
        EXPECT_EQ(OpenSIO(s, c.port, 9600), c.opens);
        EXPECT_EQ(s.Port != kPortNotOpen, c.opens);
        SIOClosed(s);
        EXPECT_EQ(s.Port, kPortNotOpen);
    }
}

TEST_F(SerialTest, OpenAtRateAndReopenIsNoOp)
{
    ASSERT_TRUE(OpenSIO(s_, kComPort, 9600));
    EXPECT_EQ(MasterBaud(), 9600u);
    const PortHandle first = s_.Port;
    // A second open leaves the open port alone (same handle, rate untouched).
    ASSERT_TRUE(OpenSIO(s_, kComPort, 115200));
    EXPECT_EQ(s_.Port, first);
    EXPECT_EQ(MasterBaud(), 9600u);
}

TEST_F(SerialTest, NonStandardRatesReachTheLine)
{
    LogToFile();
    ASSERT_TRUE(OpenSIO(s_, kComPort, 9600));
    for (uint32_t rate : {22222u, 11111u, 24074u, 22321u, 1843200u}) {
        SCOPED_TRACE(rate);
        EXPECT_EQ(SIOSetBaudrate(s_, rate), ZP4_SUCCESS);
        EXPECT_EQ(MasterBaud(), rate);
    }
    EXPECT_NE(LogText().find("] New Pc Baudrate=22222"), std::string::npos) << LogText();
}

TEST_F(SerialTest, RawBytesBothWays)
{
    ASSERT_TRUE(OpenSIO(s_, kComPort, 115200));
    // Bytes a cooked line would eat or change: NUL, CR, LF, XON, XOFF, ^C, DEL, 0xFF.
    const std::vector<uint8_t> bytes = {0x00, 0x0D, 0x0A, 0x11, 0x13, 0x03, 0x7F, 0xFF, 0x46, 0x02};
    ASSERT_EQ(SIOWrite(s_, bytes.data(), bytes.size()), ZP4_SUCCESS);
    EXPECT_EQ(MasterRead(bytes.size()), bytes);

    MasterWrite(bytes);
    std::vector<uint8_t> got;
    const uint64_t deadline = TickMs() + 2000;
    while (got.size() < bytes.size() && TickMs() < deadline) {
        uint8_t b = 0;
        if (SIORxByte(s_, 100, &b))
            got.push_back(b);
    }
    EXPECT_EQ(got, bytes);
}

TEST_F(SerialTest, ReadWithoutDataReturnsAtOnce)
{
    ASSERT_TRUE(OpenSIO(s_, kComPort, 9600));
    uint8_t buf[64];
    const uint64_t start = TickMs();
    EXPECT_EQ(SIORead(s_, buf, sizeof buf), 0u);
    EXPECT_LT(TickMs() - start, 50u);
}

TEST_F(SerialTest, ReceiveOneByteWithinTimeout)
{
    ASSERT_TRUE(OpenSIO(s_, kComPort, 9600));
    uint8_t b = 0;
    // Nothing comes: reported as "not received" once the time is up, not before.
    const uint64_t start = TickMs();
    EXPECT_FALSE(SIORxByte(s_, 60, &b));
    EXPECT_GE(TickMs() - start, 60u);
    // A byte that arrives during the wait ends it.
    std::thread late([this] {
        SleepMs(30);
        MasterWrite({0x02});
    });
    EXPECT_TRUE(SIORxByte(s_, 2000, &b));
    late.join();
    EXPECT_EQ(b, 0x02);
}

TEST_F(SerialTest, LongWriteArrivesWhole)
{
    ASSERT_TRUE(OpenSIO(s_, kComPort, 9600));
    std::vector<uint8_t> bytes(2060);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    std::vector<uint8_t> got;
    std::thread reader([&] { got = MasterRead(bytes.size()); });
    EXPECT_EQ(SIOWrite(s_, bytes.data(), bytes.size()), ZP4_SUCCESS);
    reader.join();
    EXPECT_EQ(got, bytes);
}

TEST_F(SerialTest, DrainDiscardsPendingInput)
{
    ASSERT_TRUE(OpenSIO(s_, kComPort, 9600));
    MasterWrite({1, 2, 3, 4, 5});
    SleepMs(20);
    EXPECT_EQ(SIODrain(s_), ZP4_SUCCESS);
    uint8_t b = 0;
    EXPECT_FALSE(SIORxByte(s_, 20, &b));
    MasterWrite({9});
    ASSERT_TRUE(SIORxByte(s_, 1000, &b));
    EXPECT_EQ(b, 9);
}

TEST_F(SerialTest, RtsCallsOnAPtyDoNoHarm)
{
    ASSERT_TRUE(OpenSIO(s_, kComPort, 9600));
    SIOAssertRts(s_);
    SIOReleaseRts(s_);
    // The port still carries bytes both ways afterwards.
    const std::vector<uint8_t> bytes = {0xA5, 0x5A};
    ASSERT_EQ(SIOWrite(s_, bytes.data(), bytes.size()), ZP4_SUCCESS);
    EXPECT_EQ(MasterRead(bytes.size()), bytes);
    MasterWrite({0x33});
    uint8_t b = 0;
    ASSERT_TRUE(SIORxByte(s_, 1000, &b));
    EXPECT_EQ(b, 0x33);
}

TEST_F(SerialTest, ClosedPortFailsWithItsErrorCodes)
{
    const uint8_t byte = 0x55;
    uint8_t buf[4];
    EXPECT_EQ(SIOWrite(s_, &byte, 1), ZP4_ERR_WRITE_PORT);
    EXPECT_EQ(SIOSetBaudrate(s_, 9600), ZP4_ERR_CHANGE_BAUDRATE);
    EXPECT_EQ(SIORead(s_, buf, sizeof buf), 0u);
    EXPECT_FALSE(SIORxByte(s_, 5, buf));
}

TEST_F(SerialTest, RawDataLogLines)
{
    LogToFile();
    s_.Options.DebugRawDataLogOn = 1;
    ASSERT_TRUE(OpenSIO(s_, kComPort, 9600));
    const uint8_t tx[] = {0x01, 0xAB, 0x00};
    ASSERT_EQ(SIOWrite(s_, tx, sizeof tx), ZP4_SUCCESS);
    MasterRead(sizeof tx);
    MasterWrite({0x06, 0xFF});
    SleepMs(20);
    uint8_t rx[8];
    ASSERT_EQ(SIORead(s_, rx, sizeof rx), 2u);
    const std::string log = LogText();
    const auto tx_at = log.find("\n<TX[");
    ASSERT_NE(tx_at, std::string::npos) << log;
    EXPECT_NE(log.find(")] 01 AB 00 >", tx_at), std::string::npos) << log;
    EXPECT_NE(log.find("\n<RX["), std::string::npos) << log;
    EXPECT_NE(log.find(")] 06 FF >"), std::string::npos) << log;
}

// The delta of a time-stamped line counts from the previous line or raw write; a raw read
// line shows its own delta but does not restart it.
TEST_F(SerialTest, RawReadLinesDoNotRestartTheLineDelta)
{
    LogToFile();
    s_.Options.DebugRawDataLogOn = 1;
    ASSERT_TRUE(OpenSIO(s_, kComPort, 9600));
    constexpr unsigned kGapMs = 150;
    LogLine(s_, "first");
    SleepMs(kGapMs);
    MasterWrite({0x06});
    uint8_t rx = 0;
    ASSERT_TRUE(SIORxByte(s_, 1000, &rx));
    LogLine(s_, "after read");
    const uint8_t tx[] = {0x15};
    ASSERT_EQ(SIOWrite(s_, tx, sizeof tx), ZP4_SUCCESS);
    MasterRead(sizeof tx);
    LogLine(s_, "after write");
    const std::string log = LogText();
    auto delta = [&log](const std::string &text) {
        const size_t at = log.find(")] " + text);
        EXPECT_NE(at, std::string::npos) << log;
        unsigned d = 0;
        if (at != std::string::npos && at >= 5)
            d = static_cast<unsigned>(std::stoul(log.substr(at - 5, 5)));
        return d;
    };
    EXPECT_GE(delta("06 >"), kGapMs) << log;
    EXPECT_GE(delta("after read"), kGapMs) << log;
    EXPECT_LT(delta("after write"), kGapMs) << log;
}

TEST_F(SerialTest, RawDataLogOfAFullBufferIsComplete)
{
    LogToFile();
    s_.Options.DebugRawDataLogOn = 1;
    ASSERT_TRUE(OpenSIO(s_, kComPort, 115200));
    std::vector<uint8_t> bytes(2060, 0x5A);
    std::thread reader([&] { MasterRead(bytes.size()); });
    ASSERT_EQ(SIOWrite(s_, bytes.data(), bytes.size()), ZP4_SUCCESS);
    reader.join();
    const std::string log = LogText();
    size_t count = 0;
    for (size_t at = log.find("5A "); at != std::string::npos; at = log.find("5A ", at + 3))
        ++count;
    EXPECT_EQ(count, bytes.size()); // not cut at the 511 characters of one log piece
    EXPECT_EQ(log.back(), '>');
}

TEST_F(SerialTest, LinkOperationsWaitWhileAnotherSessionDownloads)
{
    ASSERT_TRUE(OpenSIO(s_, kComPort, 9600));
    s_.Options.SessionId = 7;
    BootLock &lock = ProcessBootLock();
    lock.Owner = 5;
    std::thread release([&lock] {
        SleepMs(250);
        lock.Owner = 0;
    });
    uint8_t buf[4];
    const uint64_t start = TickMs();
    SIORead(s_, buf, sizeof buf);
    const uint64_t waited = TickMs() - start;
    release.join();
    EXPECT_GE(waited, 200u);

    // The owner itself, and sessions while nobody owns the lock, never wait.
    lock.Owner = 7;
    const uint64_t own = TickMs();
    SIORead(s_, buf, sizeof buf);
    EXPECT_LT(TickMs() - own, 50u);
    lock.Owner = 0;
}

} // namespace

namespace
{

// Device nodes stand in as files of the names the advice looks at: the advice reads the
// name, the group and which rule files exist, never the device itself.
TEST(PortPermissionAdvice, FitsTheCase)
{
    const group *dialout = getgrnam("dialout");
    if (dialout == nullptr)
        GTEST_SKIP() << "no group dialout";
    char tmpl[] = "/tmp/zp4_advice_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    const std::string rules = dir + "/rules.d";
    const std::string none = dir + "/empty.d";
    ASSERT_EQ(mkdir(rules.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(none.c_str(), 0700), 0);
    const auto node = [&](const std::string &name, gid_t gid) {
        const std::string path = dir + "/" + name;
        std::fclose(std::fopen(path.c_str(), "w"));
        return chown(path.c_str(), static_cast<uid_t>(-1), gid) == 0;
    };
    if (!node("ttyUSB0", dialout->gr_gid) || !node("ttyS0", dialout->gr_gid) ||
        !node("ttyACM1", dialout->gr_gid))
        GTEST_SKIP() << "cannot give a file to group dialout";
    ASSERT_TRUE(node("ttyS1", 0));
    ASSERT_EQ(symlink((dir + "/ttyUSB0").c_str(), (dir + "/COM5").c_str()), 0);
    std::fclose(std::fopen((rules + "/60-t3947-serial.rules").c_str(), "w"));

    const std::string join =
        ": add your user to group dialout (sudo usermod -aG dialout $USER, then log in again)";
    const struct {
        const char *what;
        std::string device;
        std::string folder;
        std::string advice;
    } cases[] = {
        // The rule is there: the adapter was plugged in before it, or the user is not at the seat.
        {"rule installed", dir + "/ttyUSB0", rules,
         dir + "/ttyUSB0 belongs to group dialout: the udev rule " + rules +
             "/60-t3947-serial.rules is installed and applies when the adapter is plugged in: unplug it and "
             "plug it in again; not at the seat (an SSH login)? add your user to group dialout (sudo usermod "
             "-aG dialout $USER, then log in again)"},
        // A link (ZP4_COM_DIR/COM5) counts as the device it names.
        {"link to an adapter", dir + "/COM5", none,
         dir + "/COM5 belongs to group dialout" + join +
             " or install the udev rule 60-t3947-serial.rules (the zp4 package does; see README)"},
        {"rule missing", dir + "/ttyACM1", none,
         dir + "/ttyACM1 belongs to group dialout" + join +
             " or install the udev rule 60-t3947-serial.rules (the zp4 package does; see README)"},
        // A port the rule does not cover: the group is the way, installed rule or not.
        {"built-in port", dir + "/ttyS0", rules,
         dir + "/ttyS0 belongs to group dialout" + join +
             "; the udev rule 60-t3947-serial.rules covers USB serial adapters (ttyUSB*, ttyACM*) only"},
        {"root only", dir + "/ttyS1", rules,
         "Only root may open " + dir +
             "/ttyS1: give it to group dialout (as root); the udev rule 60-t3947-serial.rules covers USB "
             "serial "
             "adapters (ttyUSB*, ttyACM*) only"},
        {"no device", dir + "/ttyUSB9", rules, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(PortPermissionAdvice(c.device, {c.folder}), c.advice) << c.what;
    std::system(("rm -rf '" + dir + "'").c_str());
}

} // namespace
