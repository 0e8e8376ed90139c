// MCU burns of one image into N virtual headsets at once, against the same burn into one.
// The transfer phase (progress 40 to the result) is timed; the fixed 4 s restart pause is
// left out. With nothing shared but the session registry and the FIFO manager, N burns at
// once should take about as long as one.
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

// Burns into `n` headsets at once; the longest transfer in ms, or -1 when one failed.
qint64 burn_at_once(int n)
{
    UpgRequest req;
    req.dev_type = 1;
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
    for (auto &b : burns) {
        b->clock.start();
        b->worker->Start(req);
    }
    wait_for([&] { return std::all_of(burns.begin(), burns.end(), [](auto &b) { return b->end_ms >= 0; }); },
             600000);
    qint64 longest = 0;
    for (auto &b : burns) {
        if (!b->ok || b->transfer_start_ms < 0)
            return -1;
        longest = std::max(longest, b->end_ms - b->transfer_start_ms);
    }
    return longest;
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

    const qint64 one = burn_at_once(1);
    const qint64 many = burn_at_once(n);
    UpgVerManage::destroy_instance();
    if (one <= 0 || many <= 0) {
        std::fprintf(stderr, "a burn failed\n");
        return 1;
    }
    std::printf("MCU image of %d KiB in %d blocks of 1 KiB, transfer phase\n", kib, kib);
    std::printf("  1 headset:          %6lld ms  (%.1f KiB/s)\n", static_cast<long long>(one),
                kib * 1000.0 / one);
    std::printf("  %d headsets at once: %6lld ms  (%.1f KiB/s each)\n", n, static_cast<long long>(many),
                kib * 1000.0 / many);
    std::printf("  ratio %d at once / 1: %.2f\n", n, static_cast<double>(many) / one);
    return 0;
}
