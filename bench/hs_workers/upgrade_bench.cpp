// MCU burns of one image into N virtual headsets at once, against the same burn into one.
// The transfer phase (progress 40 to the result) is timed; the fixed 4 s restart pause is
// left out. With nothing shared but the session registry and the FIFO manager, N burns at
// once should take about as long as one. The CPU time of the whole run (and of its main thread,
// which only waits for the workers' signals) is printed beside the wall time.
//
//   hs_upgrade_bench [N [image KiB]]      (REPO_ROOT and ZP_PYTHON as ctest sets them)

#include "serial_helpers.h"
#include "upgradedev.h"
#include "upgvermanage.h"
#include "workers_fixture.h"

#include <QCoreApplication>

#include <cstdio>
#include <memory>
#include <vector>

#include <sys/resource.h>

namespace
{

struct Burn {
    std::unique_ptr<VirtualHeadset> dev;
    std::unique_ptr<UpgradeDev> worker;
    QElapsedTimer clock;
    qint64 transfer_start_ms = -1;
    qint64 end_ms = -1;
    bool ok = false;
};

// CPU time (user and system) in ms, of the process or of the calling thread.
double cpu_ms(int who)
{
    rusage u{};
    getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

struct Run {
    qint64 transfer_ms = -1; // the longest transfer phase, -1 when a burn failed
    qint64 wall_ms = 0;      // the whole run, restart pause included
    double cpu_ms = 0;       // the process
    double main_cpu_ms = 0;  // its main thread
};

// Burns into `n` headsets at once.
Run burn_at_once(int n)
{
    UpgRequest req;
    req.dev_type = kDevTypeSlave;
    req.hd_ver = "BENCH";
    req.mcu_ver = "V1";
    req.upg_mcu_ver = "V2";
    std::vector<std::unique_ptr<Burn>> burns;
    for (int i = 0; i < n; ++i) {
        auto b = std::make_unique<Burn>();
        b->dev = std::make_unique<VirtualHeadset>(QStringList{});
        b->worker = std::make_unique<UpgradeDev>(b->dev->path());
        Burn *raw = b.get();
        QObject::connect(raw->worker.get(), &UpgradeDev::signal_upg_progress, raw->worker.get(),
                         [raw](int v) {
                             if (v == 40 && raw->transfer_start_ms < 0)
                                 raw->transfer_start_ms = raw->clock.elapsed();
                         });
        QObject::connect(raw->worker.get(), &UpgradeDev::signal_upg_finished, raw->worker.get(),
                         [raw](bool ok) {
                             raw->end_ms = raw->clock.elapsed();
                             raw->ok = ok;
                         });
        burns.push_back(std::move(b));
    }
    Run run;
    QElapsedTimer wall;
    wall.start();
    const double cpu_start = cpu_ms(RUSAGE_SELF);
    const double main_cpu_start = cpu_ms(RUSAGE_THREAD);
    for (auto &b : burns) {
        b->clock.start();
        b->worker->Start(req);
    }
    wait_for([&] { return std::all_of(burns.begin(), burns.end(), [](auto &b) { return b->end_ms >= 0; }); },
             600000);
    run.wall_ms = wall.elapsed();
    run.cpu_ms = cpu_ms(RUSAGE_SELF) - cpu_start;
    run.main_cpu_ms = cpu_ms(RUSAGE_THREAD) - main_cpu_start;
    qint64 longest = 0;
    for (auto &b : burns) {
        if (!b->ok || b->transfer_start_ms < 0)
            return run;
        longest = std::max(longest, b->end_ms - b->transfer_start_ms);
    }
    run.transfer_ms = longest;
    return run;
}

void print_run(const char *what, const Run &r, int kib)
{
    std::printf("  %-20s %6lld ms  (%.1f KiB/s each); CPU %.0f ms in %lld ms (main thread %.0f ms)\n", what,
                static_cast<long long>(r.transfer_ms), kib * 1000.0 / r.transfer_ms, r.cpu_ms,
                static_cast<long long>(r.wall_ms), r.main_cpu_ms);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    const int n = argc > 1 ? std::max(1, atoi(argv[1])) : 4;
    const int kib = argc > 2 ? std::max(1, atoi(argv[2])) : 256;

    ScratchDir scratch;
    ScratchDir::set_settings("[Config]\nUpgPath=pkg\n");
    ScratchDir::put_file("internal_upg/pkg/SLAVE_HEADSET/BENCH/MCU/fw.bin", pattern_image(kib * 1024));
    UpgVerManage::get_instance();

    const Run one = burn_at_once(1);
    const Run many = burn_at_once(n);
    UpgVerManage::destroy_instance();
    if (one.transfer_ms <= 0 || many.transfer_ms <= 0) {
        std::fprintf(stderr, "a burn failed\n");
        return 1;
    }
    std::printf("MCU image of %d KiB in %d blocks of 1 KiB, transfer phase\n", kib, kib);
    print_run("1 headset:", one, kib);
    const QByteArray label = QByteArray::number(n) + " headsets at once:";
    print_run(label.constData(), many, kib);
    std::printf("  ratio %d at once / 1: %.2f\n", n, static_cast<double>(many.transfer_ms) / one.transfer_ms);
    return 0;
}
