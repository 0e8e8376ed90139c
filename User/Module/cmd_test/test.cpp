/*
 * Runs a headset configuration as a background job and reports it through signals. start_test
 * stores the job number and starts the thread; work then points the command client at the port,
 * runs the job and sends the result. configure_headset takes one snapshot of the settings, sends
 * it, checks the confirmation and closes with the end command. The cause of a failure and the
 * snapshot sit in locked storage, so other threads can read them.
 */
#include "test.h"

#include "logline.h"
#include "settingmanage.h"
#include "uartcmd.h"

ConfigChoice ConfigChoice::from_settings()
{
    ConfigChoice c;
    c.entry = SettingManage::text_value("Config/CountryCodeChose");
    const QString key = QStringLiteral("CountryCode/") + c.entry;
    // Without a chosen entry the settings are not asked for the bare "CountryCode/" key.
    c.entry_exists = !c.entry.isEmpty() && SettingManage::get_instance()->get_value(key).isValid();
    c.country_code = c.entry_exists ? SettingManage::hex_byte_value(key) : 0;
    c.nvs_default_flag = SettingManage::dec_byte_value("Config/ZEKNvsDefaultFlag");
    return c;
}

QString ConfigChoice::code_text() const
{
    return command_name(country_code); // a byte in the same form as a command byte
}

QString ConfigChoice::log_text() const
{
    const QString what = entry.isEmpty() ? QStringLiteral("no entry chosen")
                         : entry_exists  ? QStringLiteral("entry %1").arg(entry)
                                         : QStringLiteral("entry %1 missing").arg(entry);
    return QStringLiteral("%1, country code %2, radio defaults flag %3")
        .arg(what, code_text())
        .arg(nvs_default_flag);
}

Test::Test(QObject *parent) : WorkerThread(parent), cmd_client(new UartCmd(nullptr)) {}

Test::~Test()
{
    // Must come before the delete, since a running job still uses cmd_client.
    stop_and_wait();
    delete cmd_client;
}

// The client does not reset its stop flag, so after this call its later commands also end with -1.
void Test::request_stop()
{
    WorkerThread::request_stop();
    cmd_client->request_stop();
}

int Test::set_port(const QString &name)
{
    port_name = name;
    return 0;
}

int Test::start_test(int job)
{
    // Job number 0 means idle, so a real job needs another number.
    if (cmd_client == nullptr || job_number.load() != 0 || isRunning())
        return -1;
    job_number.store(job);
    cause.clear();
    start(QThread::InheritPriority);
    return 0;
}

void Test::work()
{
    emit signal_run_statu_changed(true);
    cmd_client->set_com(port_name, false);
    // An unknown job number keeps this -1 and ends as failed, without a log line because no cause
    // was noted.
    int result = -1;
    if (job_number.load() == kJobConfigureHeadset)
        result = configure_headset();
    // A job stopped by its closing card noted nothing and is not a failure worth a line.
    if (result == -1 && cause.get().is_set())
        LOG_PLAIN("configuration failed: %s", qUtf8Printable(cause.get().log_text()));
    emit signal_run_statu_changed(false);
    // Cleared before the result goes out, so its receiver can start the next job at once.
    job_number.store(0);
    emit signal_test_finished(result != -1);
}

bool Test::country_code_confirmed(const char *answer, int count)
{
    return count > 0 && answer != nullptr && answer[0] == 0;
}

ConfigChoice Test::last_choice() const
{
    std::lock_guard<std::mutex> lock(choice_mutex);
    return choice;
}

int Test::configure_headset()
{
    const ConfigChoice chosen = ConfigChoice::from_settings();
    {
        // Stored before anything is sent, so last_choice also tells what a failed job tried to
        // write. The block frees the lock before the exchange, which can take seconds.
        std::lock_guard<std::mutex> lock(choice_mutex);
        choice = chosen;
    }
    LOG_PLAIN("configuration: %s", qUtf8Printable(chosen.log_text()));
    char payload[kCountryCodePayloadSize] = {}; // bytes 2 to 13 carry nothing: zero
    payload[0] = static_cast<char>(chosen.nvs_default_flag);
    payload[1] = static_cast<char>(chosen.country_code);

    char answer[kAnswerSize] = {};
    cmd_client->set_com(port_name, true);
    const int n = cmd_client->send_cmd(kCmdSetCountryCode, payload, sizeof payload, answer, sizeof answer,
                                       kCountryCodeTimeoutMs);
    if (n == -1) {
        cause.note(cmd_client->last_failure().kind, cmd_client->last_failure().args);
        return -1;
    }
    // The device confirms with a status byte of 0; an answer without it confirms nothing.
    if (!country_code_confirmed(answer, n)) {
        // An empty answer is noted as "none", a status byte of 3 as "3". The cast to uint8_t makes
        // 0xFF read 255 instead of a negative number.
        cause.note(FailureCause::kRefused,
                   {command_name(kCmdSetCountryCode),
                    n == 0 ? QStringLiteral("none") : QString::number(static_cast<uint8_t>(answer[0]))});
        return -1;
    }
    emit signal_test_progress(kCountryCodeDoneProgress);

    cmd_client->set_com(port_name, true);
    // With time-out 0 send_cmd awaits no answer: 0 means the packet was sent and the pause of 1000
    // ms ran out, not that the device confirmed.
    if (cmd_client->send_cmd(kCmdConfigEnd, nullptr, 0, answer, sizeof answer, 0) == -1) {
        cause.note(cmd_client->last_failure().kind, cmd_client->last_failure().args);
        return -1;
    }
    return 0;
}
