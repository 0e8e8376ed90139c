#pragma once
// One open port speaking MXP: its Uart, its codec and its answer timer. Reports every
// received frame (or raw block), a missing answer and a port failure as signals that
// carry the session itself as its identity.

#include "mxpcodec.h"
#include "uart.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class UartSession : public QObject
{
    Q_OBJECT
  public:
    UartSession(const QString &port_name, bool SwitchProcTag, QObject *parent = nullptr);
    ~UartSession() override;

    int session_init(const UartCfgInfo *cfg);
    void session_deinit();
    // Sends one MXP frame; a non-zero timeout_ms arms the answer timer.
    int session_write(char cmd, const char *payload, int len, int timeout_ms);
    // Sends bytes unframed and passes the bytes received from then on through unparsed.
    int session_write_raw(const char *data, int size, int timeout_ms);
    bool session_set_baudrate(int rate);
    void session_set_print(bool print);
    bool session_get_print() const;
    QString session_port_name() const;
    bool session_is_busy() const;
    void session_delete_later();

  signals:
    void uartsession_signal_ask_timeout(void *Session);
    void uartsession_signal_on_msg(char Cmd, char *pPayLoad, int Len, void *Session);
    void uartsession_signal_on_err(void *Session);
    void signal_start_timer(int ms);

  private slots:
    void session_slot_ask_timeout();
    void session_slot_ready_read(QByteArray &data);
    void session_slot_on_err();
    void slot_start_timer(int ms);

  private:
    void begin_dispatch();
    void end_dispatch();

    std::unique_ptr<Uart> _pCom;
    QString port_name_;
    std::unique_ptr<QTimer> timer_;
    bool inited_ = false;
    std::unique_ptr<MxpCodec> codec_;
    bool packet_mode_ = true;
    bool in_read_ = false;
    bool delete_requested_ = false;
};
