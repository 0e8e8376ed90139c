#pragma once
// Command client: one MXP command per transaction. Each send_cmd opens a session on the
// port, sends the packet, waits for the answer with the same command byte and closes the
// session again, so the port is free for the other modules between two commands.

#include "failurecause.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>

class QTimer;

class UartCmd : public QObject
{
    Q_OBJECT

  public:
    static constexpr int kRecordBufferSize = 2048;
    static constexpr int kFifoReadWaitMs = 5;
    static constexpr int kNoAnswerWaitMs = 1000; // time-out 0: the pause after sending

    explicit UartCmd(QObject *parent = nullptr);
    ~UartCmd() override;

    void set_com(const QString &port_name, bool SwitchProcTag);

    // -1 on failure; otherwise the answer payload bytes copied (0 without a buffer or with
    // time-out 0, where no answer is awaited).
    int send_cmd(uint8_t cmd, const char *payload, int len, char *answer, int answer_size, int timeout_ms);

    // Why the last send_cmd returned -1 (port, no answer); set on the client's thread.
    const FailureCause &last_failure() const { return failure; }

    // Thread-safe: makes a running send_cmd, and every later one, end at once with -1.
    void request_stop() { stop_request.store(true); }

  private:
    QString fifo_name() const;

    QString port_name;
    bool SwitchProcTag = true;
    void *session = nullptr;
    QTimer *answer_timer = nullptr;
    std::atomic<bool> stop_request{false};
    FailureCause failure;
};
