#include "upgradedev.h"

#include "communication.h"
#include "devicetext.h"
#include "logline.h"
#include "mxpexchange.h"
#include "uart.h"
#include "upgvermanage.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace
{

constexpr int kExchangeRecordSize = 100;
constexpr int kPollSleepMs = 1;
constexpr int kFileInfoPayloadSize = 12;
constexpr qint64 kMaxMcuImageBytes = 0xFFFFFFFFLL; // the size field of 0xA2
constexpr int kBlockHeaderSize = 2;                // target, block number
constexpr int kProgressMcuEntered = 10;
constexpr int kProgressMcuReopened = 20;
constexpr int kProgressMcuLoader = 30;
constexpr int kProgressTransferStart = 40;
constexpr int kProgressTransferSpan = 58;
constexpr int kProgressTransferDone = 98;
constexpr int kProgressDone = 100;
const char kImageName[] = "pp.bin"; // the name the MCU loader expects

} // namespace

UpgradeDev::UpgradeDev(const QString &name, QObject *parent) : WorkerThread(parent), port_name(name) {}

UpgradeDev::~UpgradeDev()
{
    stop_and_wait();
}

int UpgradeDev::Start(const UpgRequest &req)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (running) {
        LOG_TRACE() << "Already Started";
        return 0;
    }
    upg_mask = upgrade_mask(req);
    if (upg_mask == 0) {
        LOG_TRACE() << "There is no need to Upg";
        return -1;
    }
    request = req;
    cause.clear();
    half_upgraded = false;
    // The previous run may still be returning from run() after it reported its result;
    // QThread::start would ignore a thread that has not ended yet.
    wait();
    start(QThread::InheritPriority);
    running = true;
    return 0;
}

void UpgradeDev::work()
{
    step_count = (upg_mask & kUpgMaskZek) ? 2 : 1;
    bool ok = false;
    if (upg_mask & kUpgMaskMcu) {
        ok = mcu_burn() == 0;
        if (ok && (upg_mask & kUpgMaskZek)) {
            ok = wait_processing_events(kMcuToZekPauseMs) && DeviceUpgradeZekFirmware() == 0;
            half_upgraded = !ok;
        }
    } else {
        ok = DeviceUpgradeZekFirmware() == 0;
    }
    if (ok)
        cause.clear(); // an ignored step after the last one may have noted something
    else if (!stop_requested())
        LOG_PLAIN("upgrade failed: %s", qUtf8Printable(cause.get().log_text()));
    if (half_upgraded)
        LOG_PLAIN("upgrade %s between the MCU and the radio module: %s",
                  stop_requested() ? "stopped" : "failed", kHalfUpgradedText);
    {
        std::lock_guard<std::mutex> lock(mutex);
        running = false;
    }
    emit signal_upg_finished(ok);
}

bool UpgradeDev::open_session()
{
    session = Communication::get_instance()->add_session(port_name, QStringLiteral("FiFo") + port_name, true);
    if (session == nullptr)
        note_open_failure();
    return session != nullptr;
}

void UpgradeDev::note_open_failure()
{
    const UartOpenFailure failure = Uart::last_open_failure();
    cause.note(FailureCause::kPortOpen,
               {port_name, failure.port == port_name ? failure.text : QStringLiteral("no session")});
}

QString UpgradeDev::package_file(ImageGetter getter)
{
    QString looked_at;
    const QString path =
        (UpgVerManage::get_instance()->*getter)(request.hd_ver, request.dev_type, &looked_at);
    if (path.isEmpty()) {
        // Named in full, with the version it was looked up for: the operator has to find the
        // folder the package lacks (often a hardware version it does not cover).
        const QFileInfo where(looked_at);
        // The path holds the hardware version, which the device reported.
        const QString full = printable_device_text(QDir::cleanPath(where.absoluteFilePath()));
        const bool folder_missing = looked_at.endsWith('/') && !where.isDir();
        cause.note(folder_missing ? FailureCause::kPackageFolderMissing : FailureCause::kPackageFileMissing,
                   {full, printable_device_text(request.hd_ver)});
    }
    return path;
}

void UpgradeDev::close_session()
{
    if (session == nullptr)
        return;
    Communication::get_instance()->del_session(session);
    session = nullptr;
}

void UpgradeDev::emit_progress(int value)
{
    emit signal_upg_progress(value / step_count);
}

int UpgradeDev::mxp_exchange(uint8_t cmd, const char *payload, int len, int timeout_ms, const QString &label)
{
    const MxpRequest req{session, port_name, cmd, payload, len, timeout_ms, label};
    QElapsedTimer bound;
    bound.start();
    ReportPoll poll;
    // A record too long for an answer of these commands is skipped.
    poll.read = session_report_reader(session, 0);
    poll.record_size = kExchangeRecordSize;
    poll.idle_sleep_ms = kPollSleepMs;
    poll.expired = [&bound] { return bound.hasExpired(kExchangeBoundMs); };
    poll.stop = stop_flag();
    const MxpOutcome out = mxp_request(req, poll, answer_to(cmd));
    if (out.answered() && cmd != kCmdUpgBlock)
        LOG_PLAIN("get cmd 0x%X", cmd);
    if (out.end == MxpEnd::Expired)
        LOG_PLAIN("cmd 0x%X: no answer within %d ms", cmd, kExchangeBoundMs);
    if (out.cause.is_set())
        cause.note(out.cause.kind, out.cause.args);
    return out.answered() ? 0 : -1;
}

int UpgradeDev::mcu_burn()
{
    if (!open_session()) {
        LOG_TRACE() << "Can not open Com:" << port_name;
        return -1;
    }
    auto fail = [this] {
        close_session();
        return -1;
    };
    const QString path = package_file(&UpgVerManage::get_internal_upg_mcu_file);
    const char target = static_cast<char>(kTargetMcu);
    if (path.isEmpty() || mxp_exchange(kCmdUpgEnter, &target, 1, kUpgEnterTimeoutMs) != 0)
        return fail();

    // The MCU restarts into its loader and ignores the line meanwhile: let go of the port.
    emit_progress(kProgressMcuEntered);
    close_session();
    if (!wait_processing_events(kMcuRestartPauseMs))
        return -1;
    if (!open_session()) {
        LOG_TRACE() << "Can not open Com:" << port_name;
        return -1;
    }

    emit_progress(kProgressMcuReopened);
    if (mxp_exchange(kCmdUpgEnter, &target, 1, kUpgEnterTimeoutMs) != 0)
        return fail();

    // The size announced and the bytes sent come from one open file.
    emit_progress(kProgressMcuLoader);
    // 0xA2 carries the size in 32 bits; a folder, a device or an empty file is refused here,
    // with its reason in the log.
    const QString refused = UpgVerManage::check_image(path, kMaxMcuImageBytes);
    if (!refused.isEmpty()) {
        cause.note(FailureCause::kPackageFileUnusable, {path, refused});
        return fail();
    }
    QFile image(path);
    if (!image.open(QIODevice::ReadOnly)) {
        cause.note(FailureCause::kPackageFileUnusable, {path, image.errorString()});
        return fail();
    }
    const qint64 size = image.size();
    if (size <= 0 || size > kMaxMcuImageBytes) {
        cause.note(FailureCause::kPackageFileUnusable, {path, size <= 0 ? "it is empty" : "it is too large"});
        return fail();
    }
    char info[kFileInfoPayloadSize] = {static_cast<char>(kTargetMcu)};
    std::copy(kImageName, kImageName + sizeof kImageName, info + 1); // with its zero byte
    const auto size32 = static_cast<uint32_t>(size);
    info[8] = static_cast<char>(size32 >> 24); // most significant byte first
    info[9] = static_cast<char>(size32 >> 16);
    info[10] = static_cast<char>(size32 >> 8);
    info[11] = static_cast<char>(size32);
    if (mxp_exchange(kCmdUpgFileInfo, info, sizeof info, kUpgFileInfoTimeoutMs) != 0)
        return fail();

    // 1 KiB blocks would flood the log; the traffic dump comes back on either way.
    emit_progress(kProgressTransferStart);
    Communication::get_instance()->set_print(false, session);
    const int sent = send_mcu_image(image);
    Communication::get_instance()->set_print(true, session);
    if (sent != 0)
        return fail();

    emit_progress(kProgressTransferDone);
    const char end[2] = {static_cast<char>(kTargetMcu), 0x00};
    if (mxp_exchange(kCmdUpgEnd, end, sizeof end, kUpgEndTimeoutMs) != 0)
        return fail();
    emit_progress(kProgressDone);
    close_session();
    return 0;
}

int UpgradeDev::send_mcu_image(QFile &image)
{
    const qint64 total = image.size();
    qint64 remaining = total;
    unsigned counter = 1;
    QByteArray payload(kBlockHeaderSize + kBlockSize, '\0');
    while (remaining > 0) {
        const int chunk = static_cast<int>(std::min<qint64>(remaining, kBlockSize));
        payload.fill(static_cast<char>(0xFF)); // a short last block is padded with 0xFF
        payload[0] = static_cast<char>(kTargetMcu);
        payload[1] = static_cast<char>(counter & 0xFF); // wraps after 255 blocks
        int got = 0;
        for (int attempt = 0; attempt < kBlockReadAttempts && got < chunk; ++attempt) {
            const qint64 n = image.read(payload.data() + kBlockHeaderSize + got, chunk - got);
            if (n > 0)
                got += static_cast<int>(n);
        }
        if (got < chunk) {
            cause.note(FailureCause::kPackageFileUnusable, {image.fileName(), "read came up short"});
            return -1;
        }
        remaining -= chunk;
        const QString label = QStringLiteral("%1 (block %2 of %3)")
                                  .arg(command_name(kCmdUpgBlock))
                                  .arg(counter)
                                  .arg((total + kBlockSize - 1) / kBlockSize);
        if (mxp_exchange(kCmdUpgBlock, payload.constData(), payload.size(), kUpgBlockTimeoutMs, label) != 0)
            return -1;
        const double done = 1.0 - static_cast<double>(remaining) / static_cast<double>(total);
        emit signal_upg_progress(static_cast<int>(done * (kProgressTransferSpan / step_count) +
                                                  kProgressTransferStart / step_count));
        ++counter;
    }
    return 0;
}
