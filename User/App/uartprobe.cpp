#include "uartprobe.h"

#include "communication.h"
#include "devicetext.h"
#include "devtype.h"
#include "logline.h"
#include "mxpexchange.h"
#include "mythread.h"
#include "platform_device.h"
#include "singleton.h"
#include "uart.h"
#include "uimanage.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <cstring>
#include <mutex>

namespace
{

constexpr int kIdentifyFieldsSize = 64;

} // namespace

QString dev_info_text(const char *field, int size)
{
    return QString::fromUtf8(field, int(qstrnlen(field, uint(size))));
}

UartProbe::UartProbe() : QObject(nullptr) {}

UartProbe::~UartProbe()
{
    // The main window stops the probe before it destroys it; this only covers other owners.
    if (started)
        Stop();
    wait_loop_end();
}

UartProbe *UartProbe::get_instance()
{
    return Singleton<UartProbe>::get();
}

void UartProbe::destroy_instance()
{
    Singleton<UartProbe>::destroy(LOG_SITE());
}

void UartProbe::Start()
{
    std::lock_guard<std::mutex> lock(thread_mutex);
    if (started) {
        LOG_TRACE() << "Already started!";
        return;
    }
    started = true;
    // The loop of the last Stop is still finishing its pass: the new one starts after it.
    if (thread != nullptr) {
        restart_pending = true;
        return;
    }
    launch_loop();
}

void UartProbe::launch_loop()
{
    running = true;
    thread = new MyThread(&UartProbe::probe_loop, this, nullptr);
}

void UartProbe::Stop()
{
    std::lock_guard<std::mutex> lock(thread_mutex);
    if (!started) {
        LOG_TRACE() << "Not Start!";
        return;
    }
    started = false;
    restart_pending = false;
    // The loop ends after the pass in progress. It may be blocked in the delivery of
    // signal_find_dev to the card manager, which runs in this (the GUI) thread once this slot
    // has returned: waiting here would hold the GUI thread, and processing events here would
    // hold back the window system's events (a close request) until the pass ended.
    running = false;
}

bool UartProbe::loop_running()
{
    std::lock_guard<std::mutex> lock(thread_mutex);
    return thread != nullptr;
}

void UartProbe::slot_loop_finished()
{
    std::lock_guard<std::mutex> lock(thread_mutex);
    if (thread == nullptr)
        return;
    // The loop's last act posted this: deleting the thread waits for it at most that long.
    delete thread;
    thread = nullptr;
    if (restart_pending) {
        restart_pending = false;
        launch_loop();
    }
}

void UartProbe::wait_loop_end()
{
    if (thread == nullptr)
        return;
    // At the end nothing else runs any more: the loop's last delivery to the card manager,
    // if it is waiting for one, is made here, and only that one.
    UiManage *manager = nullptr;
    {
        std::lock_guard<std::mutex> lock(Singleton<UiManage>::mutex());
        manager = Singleton<UiManage>::current_locked();
    }
    while (!thread->wait(kPollSleepMs)) {
        if (manager != nullptr)
            QCoreApplication::sendPostedEvents(manager, QEvent::MetaCall);
    }
    delete thread;
    thread = nullptr;
}

QList<DevInfo> UartProbe::dev_list_copy()
{
    std::lock_guard<std::mutex> lock(dev_mutex);
    return dev_list;
}

bool UartProbe::dev_list_is_empty()
{
    std::lock_guard<std::mutex> lock(dev_mutex);
    return dev_list.isEmpty();
}

void UartProbe::dev_list_clear()
{
    std::lock_guard<std::mutex> lock(dev_mutex);
    dev_list.clear();
}

bool UartProbe::dev_info_from_answer(const char *port_name_field, const char *payload, int payload_len,
                                     DevInfo &info)
{
    std::memset(&info, 0, sizeof(info));
    std::memcpy(info.port_name, port_name_field, sizeof(info.port_name));
    std::memcpy(info.dev_type, payload, size_t(qBound(0, payload_len, kIdentifyFieldsSize)));
    const QString type = dev_info_text(info.dev_type, sizeof(info.dev_type));
    if (type.contains("t3947-BS"))
        info.dev_type_code = kDevTypeMaster;
    else if (type.contains("t3947-PU"))
        info.dev_type_code = kDevTypeSlave;
    else if (type.contains("t3947-XX"))
        info.dev_type_code = kDevTypeRoleNotSet;
    else
        return false;
    return true;
}

void UartProbe::dev_list_add(const char *port_name_field, const char *payload, int payload_len)
{
    DevInfo info;
    const bool known = dev_info_from_answer(port_name_field, payload, payload_len, info);
    LOG_PLAIN("Dev:%s,MCU:%s,HD:%s,ZEK:%s",
              qUtf8Printable(printable_device_text(dev_info_text(info.dev_type, sizeof(info.dev_type)))),
              qUtf8Printable(printable_device_text(dev_info_text(info.mcu_ver, sizeof(info.mcu_ver)))),
              qUtf8Printable(printable_device_text(dev_info_text(info.hd_ver, sizeof(info.hd_ver)))),
              qUtf8Printable(printable_device_text(dev_info_text(info.zek_ver, sizeof(info.zek_ver)))));
    if (!known) {
        LOG_PLAIN("Unknown Dev Type");
        return;
    }
    std::lock_guard<std::mutex> lock(dev_mutex);
    dev_list.append(info);
}

bool UartProbe::take_report(const SessionReport &report, QStringList &pending)
{
    // Only the ports of this pass count; a record left over from an earlier pass's
    // abandoned session would otherwise stand in for a report of this one.
    return pending.removeOne(report.port_name);
}

QStringList UartProbe::list_ports()
{
    QStringList ports = system_serial_ports();
    QCoreApplication::processEvents();
    // Virtual headsets sit behind ptys, which the system's port list never shows.
    for (const QString &port : extra_serial_ports()) {
        if (!ports.contains(port))
            ports.append(port);
    }
    return ports;
}

bool UartProbe::should_probe(const QString &port_name)
{
    for (auto &entry : port_history) {
        if (entry.first == port_name) {
            if (entry.second < kMaxProbeCount) {
                ++entry.second;
                return true;
            }
            return false;
        }
    }
    return true;
}

void UartProbe::update_history(const QStringList &ports)
{
    QList<QPair<QString, int>> fresh;
    for (const QString &port : ports) {
        int count = 0;
        for (const auto &entry : port_history) {
            if (entry.first == port) {
                count = entry.second;
                break;
            }
        }
        fresh.append(qMakePair(port, count));
    }
    port_history = fresh;
}

void UartProbe::probe_loop(void *arg)
{
    auto *probe = static_cast<UartProbe *>(arg);
    probe->run_loop();
    // Told from inside the thread body, whose end the thread's deletion then orders for the
    // thread sanitizer too (QThread::finished comes from Qt's own code, which it cannot see).
    // By name, so Qt itself makes the queued call: a functor's call object would be made here
    // and read in the GUI thread through Qt's queue, an order the sanitizer cannot see either.
    QMetaObject::invokeMethod(probe, "slot_loop_finished", Qt::QueuedConnection);
}

void UartProbe::run_loop()
{
    Communication *comm = Communication::get_instance();
    port_history.clear();
    denied_reported.clear();
    rescan_requested = false;
    BuffHandle *fifo = comm->open_fifo("AllComFiFo");
    if (fifo == nullptr)
        return;

    while (running)
        run_pass(comm, fifo);
    comm->close_fifo(fifo);
}

void UartProbe::run_pass(Communication *comm, BuffHandle *fifo)
{
    const QStringList ports = pass_ports();
    if (ports.isEmpty()) {
        QThread::msleep(kIdlePassSleepMs);
        update_history(ports);
        emit signal_not_find_dev();
        return;
    }
    const QStringList pending = ask_ports(comm, ports);
    if (pending.isEmpty())
        QThread::msleep(kIdlePassSleepMs);

    update_history(ports);
    deliver_pass(fifo, pending);
}

QStringList UartProbe::pass_ports()
{
    if (rescan_requested.exchange(false)) {
        port_history.clear();
        denied_reported.clear();
    }
    const QStringList ports = list_ports();
    // A port that went away and comes back is reported again, as it is probed again.
    for (int i = denied_reported.size() - 1; i >= 0; --i) {
        if (!ports.contains(denied_reported[i]))
            denied_reported.removeAt(i);
    }
    return ports;
}

QStringList UartProbe::ask_ports(Communication *comm, const QStringList &ports)
{
    QStringList pending;
    for (const QString &port : ports) {
        if (!port_wanted(port))
            continue;
        void *session = comm->add_session(port, "AllComFiFo", true);
        if (session == nullptr) {
            report_open_failure(port);
            continue;
        }
        if (!mxp_send(identify_request(session, port)))
            comm->del_session(session);
        else
            pending.append(port);
    }
    return pending;
}

bool UartProbe::port_wanted(const QString &port)
{
    // Its reports would carry a cut name and match no port: skipped, with that cause.
    if (!report_port_name_fits(port)) {
        if (!denied_reported.contains(port)) {
            denied_reported.append(port);
            LOG_PLAIN("%s: port name too long to report (%d bytes, at most %d): skipped",
                      qUtf8Printable(port), int(port.toUtf8().size()), kReportPortNameBytes - 1);
        }
        return false;
    }
    if (!should_probe(port))
        return false;
    LOG_PLAIN("Find Com:%s", qUtf8Printable(port));
    if (UiManage::get_instance()->has_card(port)) {
        LOG_PLAIN("Ui Already exists!");
        return false;
    }
    return true;
}

void UartProbe::report_open_failure(const QString &port)
{
    const UartOpenFailure failure = Uart::last_open_failure();
    if (failure.port != port || denied_reported.contains(port))
        return;
    if (failure.busy) {
        denied_reported.append(port);
        if (failure.holder_pid != 0)
            LOG_PLAIN("%s: in use by process %ld (%s)", qUtf8Printable(port), failure.holder_pid,
                      qUtf8Printable(failure.holder_name));
        else
            LOG_PLAIN("%s: in use by another program", qUtf8Printable(port));
        emit signal_port_busy(port, failure.holder_pid, failure.holder_name);
    } else if (failure.error == UartPort::PermissionError) {
        denied_reported.append(port);
        LOG_PLAIN("%s: no permission to open the port: %s", qUtf8Printable(port),
                  qUtf8Printable(failure.text));
        emit signal_port_denied(port, failure.text);
    }
}

void UartProbe::deliver_pass(BuffHandle *fifo, const QStringList &pending)
{
    dev_list_clear();
    collect_reports(fifo, pending);

    if (dev_list_is_empty()) {
        emit signal_not_find_dev();
        return;
    }
    emit signal_find_dev();
}

MxpRequest UartProbe::identify_request(void *session, const QString &port)
{
    return MxpRequest{session,  port, static_cast<uint8_t>(kIdentifyCmd), nullptr, 0, kIdentifyTimeoutMs,
                      QString()};
}

void UartProbe::collect_reports(BuffHandle *fifo, QStringList pending)
{
    Communication *comm = Communication::get_instance();
    QElapsedTimer clock;
    clock.start();
    ReportPoll poll;
    poll.read = [comm, fifo](char *buf, int size) { return comm->read_fifo(buf, size, 0, fifo); };
    poll.record_size = kReadBufferSize;
    poll.idle_sleep_ms = kPollSleepMs;
    poll.expired = [&clock] { return clock.elapsed() >= kCollectLimitMs; };
    // Any message of a pending port is its answer: the probe's sessions share one FIFO and
    // each is deleted after its first report.
    const MxpAccept of_pending = [&pending](const SessionReport &report) {
        if (take_report(report, pending))
            return true;
        LOG_PLAIN("%s stale report dropped", qUtf8Printable(report.port_name));
        return false;
    };
    const MxpRequest identify = identify_request(nullptr, QString());
    while (!pending.isEmpty()) {
        const MxpOutcome out = mxp_await(identify, poll, of_pending);
        if (out.end == MxpEnd::Expired)
            break;
        if (out.answered()) {
            LOG_PLAIN("%s MSG: %s", qUtf8Printable(out.from),
                      qUtf8Printable(printable_device_text(
                          dev_info_text(out.answer.constData(), qMin(out.answer.size(), 16)))));
            // The record's port name field as the session report holds it: zero-filled.
            char field[sizeof(DevInfo::port_name)] = {};
            const QByteArray name = out.from.toUtf8();
            std::memcpy(field, name.constData(), size_t(qMin(name.size(), int(sizeof field) - 1)));
            dev_list_add(field, out.answer.constData(), out.answer.size());
        } else {
            log_unanswered(out);
        }
        comm->del_session(out.from);
    }
    for (const QString &port : pending) {
        LOG_PLAIN("%s no report", qUtf8Printable(port));
        comm->del_session(port);
    }
}
