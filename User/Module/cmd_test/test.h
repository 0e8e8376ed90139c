#pragma once
// Test worker of one device card: runs one numbered job on its own thread. Job 2 configures
// the headset: country code and radio defaults flag (0xE2), then 0xF1.

#include "failurecause.h"
#include "workerthread.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <mutex>

class UartCmd;

// What a configuration writes, from the settings: the entry named by
// Config/CountryCodeChose, its code (CountryCode/<entry>, 0 when none is chosen or the entry
// is missing) and Config/ZEKNvsDefaultFlag.
struct ConfigChoice {
    QString entry;
    bool entry_exists = false; // CountryCode/<entry> is there
    uint8_t country_code = 0;
    uint8_t nvs_default_flag = 0;

    static ConfigChoice from_settings();
    // "0x3C"
    QString code_text() const;
    // "entry EU, country code 0x3C, radio defaults flag 1", or "no entry chosen, ..." and
    // "entry XY missing, ...": the English line for debuglog.txt.
    QString log_text() const;
};

class Test : public WorkerThread
{
    Q_OBJECT

  public:
    static constexpr int kJobConfigureHeadset = 2;
    static constexpr uint8_t kCmdSetCountryCode = 0xE2;
    static constexpr uint8_t kCmdConfigEnd = 0xF1;
    static constexpr int kCountryCodePayloadSize = 14;
    static constexpr int kAnswerSize = 10;
    static constexpr int kCountryCodeTimeoutMs = 5000;
    static constexpr int kCountryCodeDoneProgress = 50;

    explicit Test(QObject *parent = nullptr);
    // Asks a running job to stop, waits for it to end, then releases the command client.
    ~Test() override;

    // The 0xE2 answer as send_cmd hands it over (its byte count, or -1): the device confirms
    // with a status byte of 0; an answer without it confirms nothing.
    static bool country_code_confirmed(const char *answer, int count);

    int set_port(const QString &port_name);
    // -1 while a job is pending or running; 0 when the job was started.
    int start_test(int job);
    // Why the last job failed; empty after one that succeeded.
    FailureCause failure_cause() const { return cause.get(); }
    // What the last configuration job wrote (or tried to); read after its finish signal.
    ConfigChoice last_choice() const;
    // Also makes a running command end at once.
    void request_stop() override;

  signals:
    void signal_screen_print(QString text, QString color);
    void signal_test_finished(bool result);
    void signal_test_statu_changed(QString TestStatu);
    void signal_run_statu_changed(bool flag);
    void signal_test_dev_changed(QString DevName);
    void signal_test_machine_version_changed(int Version);
    void signal_test_progress(int value);

  protected:
    void work() override;

  private:
    int configure_headset();

    std::atomic<int> job_number{0};
    UartCmd *cmd_client = nullptr;
    QString port_name;
    FailureCauseSlot cause;
    mutable std::mutex choice_mutex;
    ConfigChoice choice;
};
