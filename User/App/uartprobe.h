#pragma once
// Port probe: on its own thread, lists the free serial ports, sends the identify command to
// each new one and turns every answer into a DevInfo record.

#include "devinfo.h"
#include "mxpexchange.h"

#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <mutex>

class Communication;
class MyThread;
struct BuffHandle;

template <typename T> class Singleton;

class UartProbe : public QObject
{
    Q_OBJECT

  public:
    static constexpr char kIdentifyCmd = char(0xB1);
    static constexpr int kIdentifyTimeoutMs = 500;
    // A lost report must not hold the collecting step (and Stop) forever.
    static constexpr int kCollectLimitMs = 2 * kIdentifyTimeoutMs;
    static constexpr int kIdlePassSleepMs = 1000;
    static constexpr int kPollSleepMs = 5;
    static constexpr int kMaxProbeCount = 3; // probed in at most kMaxProbeCount + 1 passes
    static constexpr int kReadBufferSize = 1024;

    static UartProbe *get_instance();
    static void destroy_instance();

    void Start();
    // Returns at once; the loop ends after the pass in progress (loop_running tells).
    void Stop();
    // True until the loop of the last Start has ended and its thread is gone.
    bool loop_running();
    // The operator asked for a new scan: every port counts as new again, also while the
    // probe is running (a cradle whose headset was powered late is found with one click).
    void request_rescan() { rescan_requested = true; }

    QList<DevInfo> dev_list_copy();
    bool dev_list_is_empty();
    void dev_list_clear();
    void dev_list_add(const char *port_name_field, const char *payload, int payload_len);

    // The device record of an identify answer: the report's 64-byte port name field, the
    // four texts from the answer's first 64 payload bytes (zero beyond the payload) and the
    // type code. False, with the texts filled in, for a device type that names no role.
    static bool dev_info_from_answer(const char *port_name_field, const char *payload, int payload_len,
                                     DevInfo &info);

    // A report read from the probe's FIFO while the ports in `pending` still owe theirs: true
    // when it is the report of a pending port, which then leaves the list; false for a
    // stale one (of a port not in this pass).
    static bool take_report(const SessionReport &report, QStringList &pending);

    // The free ports with a description, plus the virtual ports of T3947_EXTRA_PORTS.
    static QStringList list_ports();
    bool should_probe(const QString &port_name);
    void update_history(const QStringList &ports);

  signals:
    void signal_find_dev();
    void signal_not_find_dev();
    // A listed port could not be opened for lack of permission; once per port and scan.
    void signal_port_denied(QString port, QString os_text);
    // A listed port is held by another program; `holder_pid` 0 when it is not known. Once
    // per port and scan.
    void signal_port_busy(QString port, qint64 holder_pid, QString holder_name);

  private slots:
    // The loop ended: its thread goes, and a Start that came meanwhile begins its loop.
    void slot_loop_finished();

  private:
    friend class Singleton<UartProbe>;
    UartProbe();
    ~UartProbe() override;
    static void probe_loop(void *arg);
    void launch_loop();
    // Only at the end of the probe: waits for the loop, delivering its last signal_find_dev.
    void wait_loop_end();
    void run_loop();
    // One pass: the listed ports, each new one asked, the answers handed to the card manager.
    void run_pass(Communication *comm, BuffHandle *fifo);
    // The ports of this pass; a rescan request forgets the history first.
    QStringList pass_ports();
    // The ports that were sent the identify command.
    QStringList ask_ports(Communication *comm, const QStringList &ports);
    // False for a port with an over-long name, one probed often enough or one a card holds.
    bool port_wanted(const QString &port);
    // Why the port did not open, once per port and scan, when it is busy or denied.
    void report_open_failure(const QString &port);
    // Collects the answers and tells whether the pass found a device.
    void deliver_pass(BuffHandle *fifo, const QStringList &pending);
    void collect_reports(BuffHandle *fifo, QStringList pending);
    static MxpRequest identify_request(void *session, const QString &port);

    std::mutex dev_mutex;
    QList<DevInfo> dev_list;
    bool started = false;
    bool restart_pending = false; // Start came while the last loop was still ending
    std::mutex thread_mutex;      // guards started, restart_pending and thread
    MyThread *thread = nullptr;
    std::atomic<bool> running{false};
    QList<QPair<QString, int>> port_history;
    std::atomic<bool> rescan_requested{false};
    // Ports whose denial, holder or over-long name was reported in this scan.
    QStringList denied_reported;
};
