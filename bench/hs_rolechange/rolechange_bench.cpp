// A full role change of a slave headset to master against a paced virtual headset: the MCU
// burn at 115200 baud, then the radio module at 19200 and 230400 baud. Prints the elapsed time
// against the physical limit, the wire time of every byte exchanged plus the fixed pauses of
// the sequence, and the tool's own CPU time.

#include "settingmanage.h"
#include "spihex.h"
#include "upgradedev.h"
#include "upgvermanage.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>

#include <cstdio>

namespace
{

// Start bit, eight data bits and stop bit: the cost of one byte on an 8N1 line.
constexpr double kBitsPerByte = 10.0;
constexpr double kMxpBaud = 115200, kBootBaud = 19200, kLoaderBaud = 230400;
// MCU restart 4000, MCU to radio 5000, boot entry 2000, preloader start 250, baud codes 150,
// rate settle 100.
constexpr double kFixedPausesS = (4000 + 5000 + 2000 + 250 + 150 + 100) / 1000.0;
// Both image sizes are used twice, for the files main() writes and for the byte counts in
// wire_time_s(), so the two stay in step.
constexpr int kPreloaderBytes = 1749;
constexpr int kFlashLoaderBytes = 6944;

void put_file(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        qFatal("cannot write %s", qPrintable(path));
}

// The i >> 9 term shifts the sequence by one every 512 bytes, so neighbouring 1 KiB blocks differ.
// With seed 3, offset 0 gives 3 and offset 512 gives 4.
QByteArray pattern(int size, int seed)
{
    QByteArray d(size, '\0');
    for (int i = 0; i < size; ++i)
        d[i] = static_cast<char>(i * 13 + (i >> 9) + seed);
    return d;
}

// One Intel HEX record. The last byte is the negated sum, so all bytes of a record add up to 0
// modulo 256: the end record sums to 1 and becomes :00000001FF. The length field is one byte, so
// data must stay below 256 bytes.
QByteArray hex_line(uint8_t type, uint16_t addr, const QByteArray &data)
{
    QByteArray b;
    b.append(static_cast<char>(data.size()))
        .append(static_cast<char>(addr >> 8))
        .append(static_cast<char>(addr));
    b.append(static_cast<char>(type)).append(data);
    uint8_t sum = 0;
    for (const char c : b)
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    b.append(static_cast<char>(-sum));
    return ":" + b.toHex().toUpper() + "\n";
}

// `size` bytes from flash offset 0 in 32-byte records.
QByteArray spihex(int size)
{
    const QByteArray data = pattern(size, 3);
    QByteArray out;
    for (int off = 0; off < size; off += 32) {
        // A data record holds only 16 address bits, so a type 4 record supplies the upper half at
        // every 64 KiB boundary. Offset 0x10000 gives the bytes 00 01. The step of 32 divides
        // 0x10000, so no boundary is stepped over.
        if (off % 0x10000 == 0) {
            const QByteArray upper =
                QByteArray::fromHex(QByteArray::number(off >> 16, 16).rightJustified(4, '0'));
            out += hex_line(4, 0, upper);
        }
        out += hex_line(0, static_cast<uint16_t>(off), data.mid(off, 32));
    }
    return out + hex_line(1, 0, QByteArray());
}

double wire(double bytes, double baud)
{
    return bytes * kBitsPerByte / baud;
}

// Every byte both sides put on the line, by rate, for this package.
double wire_time_s(int mcu_bytes, const QByteArray &spihex_text)
{
    // Rounds up, so a partial last block counts as a full frame. 128 KiB gives 128 blocks and
    // 133074 bytes in all, about 11.55 s at 115200 baud.
    const int blocks = (mcu_bytes + 1023) / 1024;
    // MXP frames are payload + 6 bytes; the headset answers each with one payload byte.
    double mxp = 2 * (7 + 7) + (18 + 7) + blocks * (1032.0 + 7) + (8 + 7) + (7 + 7);
    // 1760 bytes in all, or 17600 bits: about 0.92 s at 19200 baud.
    double boot = 3 + 1 + kPreloaderBytes + 1 + 1 + 1 + 1 + 3;
    double fast = 1 + 1 + 2 + kFlashLoaderBytes + 1;
    // Mails: payload + 5 bytes each way.
    fast += (1 + 5) + (4 + 5) + (14 + 5) + (2 + 5) + (2 + 5) + (15 + 5);
    // The image goes through spihex_build_regions() with a callback that sends nothing and only
    // adds up the size of each programming mail and its 13-byte answer. The same call fills the
    // table for the loop below, so it has to come first.
    ZekRegionTable table;
    SpihexPass pass;
    pass.mode = 1;
    pass.program = [&fast](const uint8_t *, int len) {
        fast += (len + 5) + (8 + 5);
        return true;
    };
    if (spihex_build_regions(spihex_text, pass, table) != SpihexResult::Ok)
        qFatal("bad image");
    for (int i = 0; i < table.count; ++i) {
        // Adding 4095 makes a partly used sector count as a whole one. A 1 MiB region has 256
        // sectors, hence 256 * 23 + 32 = 5920 bytes.
        const double sectors = (table.region[i].end - table.region[i].start + 4095) / 4096;
        fast += sectors * ((7 + 5) + (6 + 5)) + (9 + 5) + (13 + 5);
    }
    fast += 8 + 7; // the final 0xA4 at the last rate
    return wire(mxp, kMxpBaud) + wire(boot, kBootBaud) + wire(fast, kLoaderBaud);
}

// RUSAGE_SELF covers all threads of this process, the worker's included, but not the virtual
// headset, which is a child process.
double cpu_s()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const int spihex_kib = argc > 1 ? atoi(argv[1]) : 1024;
    const int mcu_kib = argc > 2 ? atoi(argv[2]) : 128;

    QTemporaryDir dir;
    const QString old_cwd = QDir::currentPath();
    // The relative paths below resolve against the scratch folder, so this must precede the first
    // put_file() of the package.
    QDir::setCurrent(dir.path());
    // UpgPath names the folder under internal_upg that the package files below go into.
    put_file(SettingManage::stored_file_path(), QByteArray("[Config]\nUpgPath=pkg\n").toBase64());
    put_file("internal_upg/pkg/T3946_upg.ini",
             "[upgrade]\nlist=HW1\n[HW1]\nBS_MCU_APP=BS2\nBS_ZEK_APP=BZ2\nPU_MCU_APP=PU1\nPU_ZEK_APP=PZ1\n");
    const QString root = "internal_upg/pkg/MASTER_HEADSET/HW1/";
    const QByteArray text = spihex(spihex_kib * 1024);
    put_file(root + "MCU/bs.bin", pattern(mcu_kib * 1024, 1));
    put_file(root + "ZEK/bs.spihex", text);
    put_file(root + "ZEK/pre_loader.bin", pattern(kPreloaderBytes, 7));
    put_file(root + "ZEK/flash_loader.bin", pattern(kFlashLoaderBytes, 9));

    QProcess headset;
    // The current folder is now the scratch one, so the child needs the repository root for
    // python3 -m to find the sim package.
    headset.setWorkingDirectory(QStringLiteral(ZP_REPO_ROOT));
    // Only stderr is passed through; stdout stays piped, because its first line carries the port
    // name read below.
    headset.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    headset.start(QStringLiteral("python3"),
                  {"-m", "sim.vheadset", "--pace", "--zek-pace", "--max-seconds", "900"});
    if (!headset.waitForReadyRead(10000))
        qFatal("the virtual headset did not start");
    const QString port = QString::fromLocal8Bit(headset.readLine()).trimmed();

    UpgVerManage::get_instance();
    UpgradeDev worker(port);
    bool ok = false;
    QEventLoop loop;
    // With loop as context object the lambda runs in the main thread, so ok needs no lock, and a
    // result emitted by another thread before exec() stays queued until the loop runs.
    QObject::connect(&worker, &UpgradeDev::signal_upg_finished, &loop, [&](bool r) {
        ok = r;
        loop.quit();
    });
    UpgRequest req;
    req.dev_type = 0;
    req.hd_ver = "HW1";
    req.mcu_ver = req.zek_ver = "V0.0.0.0";
    // These two names must match BS_MCU_APP and BS_ZEK_APP in the ini text above.
    req.upg_mcu_ver = "BS2";
    req.upg_zek_ver = "BZ2";

    // Taken after the files are written and the headset is up, so the setup is not counted.
    const double cpu0 = cpu_s();
    QElapsedTimer clock;
    clock.start();
    if (worker.Start(req) != 0)
        qFatal("the upgrade did not start");
    loop.exec();
    // Read before wait(), so the end of the worker thread is not part of the time.
    const double elapsed = clock.elapsed() / 1000.0;
    const double cpu = cpu_s() - cpu0;
    worker.wait();

    headset.terminate();
    headset.waitForFinished(5000);
    UpgVerManage::destroy_instance();
    SettingManage::destroy_instance();
    // Leaves the scratch folder before the destructor of dir removes it.
    QDir::setCurrent(old_cwd);

    const double limit = wire_time_s(mcu_kib * 1024, text) + kFixedPausesS;
    std::printf("role change, %d KiB radio image (%lld bytes of .spihex), %d KiB MCU image: %s\n", spihex_kib,
                static_cast<long long>(text.size()), mcu_kib, ok ? "ok" : "FAILED");
    std::printf("elapsed            %8.2f s\n", elapsed);
    std::printf("wire time + pauses %8.2f s (pauses %.2f s)\n", limit, kFixedPausesS);
    std::printf("elapsed / limit    %8.3f  (target <= 1.05)\n", elapsed / limit);
    std::printf("tool CPU           %8.2f s = %.1f %% of elapsed (target < 5 %%)\n", cpu,
                100.0 * cpu / elapsed);
    // The exit code reflects only the result of the upgrade; missing a printed target does not
    // change it.
    return ok ? 0 : 1;
}
