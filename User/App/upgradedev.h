#pragma once
// Upgrade worker of one device card: decides which parts of the device need new firmware,
// burns the MCU image over MXP and programs the radio module on its own thread, and reports
// progress and the result.

#include "devtype.h"
#include "failurecause.h"
#include "spihex.h"
#include "upgrules.h"
#include "workerthread.h"
#include "zekmail.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

class QFile;
class UpgVerManage;

class UpgradeDev : public WorkerThread
{
    Q_OBJECT

  public:
    static constexpr uint8_t kCmdUpgEnter = 0xA1;
    static constexpr uint8_t kCmdUpgFileInfo = 0xA2;
    static constexpr uint8_t kCmdUpgBlock = 0xA3;
    static constexpr uint8_t kCmdUpgEnd = 0xA4;
    static constexpr uint8_t kTargetMcu = 0x34;
    static constexpr uint8_t kTargetZek = 0x36;
    static constexpr int kUpgEnterTimeoutMs = 5000;
    static constexpr int kUpgFileInfoTimeoutMs = 1000;
    static constexpr int kUpgBlockTimeoutMs = 1000;
    static constexpr int kUpgEndTimeoutMs = 5000;
    // A device that keeps sending other packets stops the session's answer timer; this bound
    // ends such an exchange as a failure.
    static constexpr int kExchangeBoundMs = 10000;
    static constexpr int kMcuRestartPauseMs = 4000; // the MCU restarts into its loader
    static constexpr int kMcuToZekPauseMs = 5000;
    static constexpr int kBlockSize = 1024;
    static constexpr int kBlockReadAttempts = 12;

    explicit UpgradeDev(const QString &port_name, QObject *parent = nullptr);
    // Asks a running upgrade to stop, waits for it to end (it closes its session on the
    // way out) and only then releases the worker.
    ~UpgradeDev() override;

    // 0: started, or already running; -1: both parts are current (upgrade_mask).
    int Start(const UpgRequest &req);
    // Why the last run failed; empty after a run that succeeded.
    FailureCause failure_cause() const { return cause.get(); }
    // The last run burned the MCU but did not finish the radio module it was also due to
    // program (it failed or was stopped in between): the headset holds mixed firmware.
    bool left_half_upgraded() const { return half_upgraded.load(); }
    // What such a run left, in English, for the service record and debuglog.txt.
    static constexpr char kHalfUpgradedText[] = "the MCU was upgraded, the radio module was not";

  signals:
    void signal_upg_progress(int value);
    void signal_upg_finished(bool Ok);

  protected:
    void work() override;

  private:
    int mcu_burn();

    // Radio module programming (upgradezek.cpp).
    int DeviceUpgradeZekFirmware();
    bool enter_bootmode();
    bool download_preloader();
    bool change_baudrate(int rate);
    bool download_flashloader();
    bool check_flash_loader();
    bool upgrade_zek_erase_sectors();
    bool program_firmware(int mode); // 0: build the region table only, 1: also program
    bool verify_firmware_flash();
    // `mail` holds 0x46, the length and the payload, and room for the CRC behind them.
    bool send_zek_mail(uint8_t *mail);
    bool wait_zek_cfm(uint8_t prim, int passes, ZekMail &mail);
    enum class ZekPoll { Found, PassesUsed, Failed };
    ZekPoll poll_zek(int passes, int record_bytes, const std::function<bool(const char *, int)> &take);
    bool wait_zek_byte(uint8_t byte);
    bool write_zek_raw(const uint8_t *data, int len);
    // A package file read whole: a regular file of 1 to max_bytes bytes, else the cause is noted.
    bool read_package_file(const QString &path, qint64 max_bytes, QByteArray &image);
    bool zek_transact(const uint8_t *payload, int len, ZekMail &cfm);

    bool open_session();
    void close_session();
    // `label` names the exchange in a failure cause; the command byte when empty.
    int mxp_exchange(uint8_t cmd, const char *payload, int len, int timeout_ms,
                     const QString &label = QString());
    void note_open_failure();
    // The image path of a getter, or empty after noting the missing file as the cause.
    using ImageGetter = QString (UpgVerManage::*)(const QString &, int, QString *);
    QString package_file(ImageGetter getter);
    int send_mcu_image(QFile &image);
    void emit_progress(int value);

    QString port_name;
    int upg_mask = 0;
    int step_count = 1;
    bool running = false;
    std::mutex mutex; // guards running and the request copy
    void *session = nullptr;
    UpgRequest request;
    ZekRegionTable zek_regions;
    FailureCauseSlot cause;
    QString zek_step; // the mail awaited, for a failure cause
    std::atomic<bool> half_upgraded{false};
};
