#include "uartsession.h"

#include "logline.h"

UartSession::UartSession(const QString &port_name, bool SwitchProcTag, QObject *parent)
    : QObject(parent), _pCom(new Uart(port_name)), port_name_(port_name), timer_(new QTimer),
      codec_(new MxpCodec(SwitchProcTag))
{
    // Children, so that moving the session to a worker thread moves its port and timer.
    _pCom->setParent(this);
    timer_->setParent(this);
}

UartSession::~UartSession()
{
    session_deinit();
    const bool self_deleted = delete_requested_;
    _pCom.reset();
    timer_.reset();
    codec_.reset();
    if (self_deleted)
        LOG_PLAIN("deleted this");
}

int UartSession::session_init(const UartCfgInfo *cfg)
{
    if (inited_) {
        LOG_TRACE() << "Already Inited";
        return -1;
    }
    if (!_pCom) {
        LOG_TRACE() << "_pCom is NULL!";
        return -1;
    }
    if (_pCom->uart_init(cfg) != 0 || _pCom->uart_open(QIODevice::ReadWrite) != 0) {
        LOG_TRACE() << "Init err!";
        return -1;
    }
    connect(timer_.get(), &QTimer::timeout, this, &UartSession::session_slot_ask_timeout);
    connect(_pCom.get(), &Uart::uart_signal_ready_read, this, &UartSession::session_slot_ready_read);
    connect(_pCom.get(), &Uart::uart_signal_on_err, this, &UartSession::session_slot_on_err);
    connect(this, &UartSession::signal_start_timer, this, &UartSession::slot_start_timer);
    inited_ = true;
    return 0;
}

void UartSession::session_deinit()
{
    if (!inited_) {
        LOG_TRACE() << "Not Inited";
        return;
    }
    if (!_pCom) {
        LOG_TRACE() << "_pCom is NULL!";
        return;
    }
    disconnect(timer_.get(), &QTimer::timeout, this, &UartSession::session_slot_ask_timeout);
    disconnect(_pCom.get(), &Uart::uart_signal_ready_read, this, &UartSession::session_slot_ready_read);
    disconnect(_pCom.get(), &Uart::uart_signal_on_err, this, &UartSession::session_slot_on_err);
    disconnect(this, &UartSession::signal_start_timer, this, &UartSession::slot_start_timer);
    timer_->stop();
    _pCom->uart_close();
    inited_ = false;
}

int UartSession::session_write(char cmd, const char *payload, int len, int timeout_ms)
{
    if (!codec_ || !_pCom || !timer_) {
        LOG_TRACE() << "bad param";
        return -1;
    }
    char frame[kMxpPackBufferBytes];
    // A length the frame cannot carry is refused rather than cut to 16 bits, which
    // would send a shorter payload than the caller asked for.
    const int packed = (len < 0 || len > kMxpMaxPayload)
                           ? -1
                           : codec_->mxp_pack(cmd, payload, static_cast<uint16_t>(len), frame);
    const int written = _pCom->uart_write(frame, packed);
    if (written < 0) {
        LOG_TRACE() << "write err";
        return -1;
    }
    if (timeout_ms != 0)
        emit signal_start_timer(timeout_ms);
    packet_mode_ = true;
    return written;
}

int UartSession::session_write_raw(const char *data, int size, int timeout_ms)
{
    if (!codec_ || !_pCom || !timer_) {
        LOG_TRACE() << "bad param";
        return -1;
    }
    const int written = _pCom->uart_write(data, size);
    if (written < 0) {
        LOG_TRACE() << "write err";
        return -1;
    }
    if (timeout_ms != 0)
        emit signal_start_timer(timeout_ms);
    packet_mode_ = false;
    return written;
}

bool UartSession::session_set_baudrate(int rate)
{
    return _pCom->uart_set_baudrate(rate);
}

void UartSession::session_set_print(bool print)
{
    _pCom->uart_set_print(print);
}

bool UartSession::session_get_print() const
{
    return _pCom->uart_get_print();
}

QString UartSession::session_port_name() const
{
    return port_name_;
}

bool UartSession::session_is_busy() const
{
    return in_read_;
}

void UartSession::session_delete_later()
{
    delete_requested_ = true;
}

// Every report is dispatched with the busy flag set, so a receiver that wants the session
// gone asks for a deferred deletion instead of deleting it under its own emission.
void UartSession::begin_dispatch()
{
    in_read_ = true;
}

void UartSession::end_dispatch()
{
    in_read_ = false;
    // The serial port and the timer are still inside their own signal emission here, so
    // the object goes at this thread's next event processing, not under their feet.
    if (delete_requested_)
        deleteLater();
}

void UartSession::session_slot_ready_read(QByteArray &data)
{
    begin_dispatch();
    if (packet_mode_) {
        char payload[kMxpMaxPayload];
        char cmd = 0;
        uint16_t len = 0;
        for (const char byte : data) {
            const int result = codec_->mxp_unpack_byte(byte, &cmd, payload, &len);
            if (result == kMxpFrameDone) {
                timer_->stop();
                emit uartsession_signal_on_msg(cmd, payload, len, this);
            } else if (result == kMxpFrameBad) {
                LOG_TRACE() << "错误的MXP包";
            }
        }
    } else {
        timer_->stop();
        emit uartsession_signal_on_msg(0, data.data(), data.size(), this);
    }
    end_dispatch();
}

void UartSession::session_slot_ask_timeout()
{
    LOG_TRACE() << "串口超时";
    timer_->stop();
    begin_dispatch();
    emit uartsession_signal_ask_timeout(this);
    end_dispatch();
}

void UartSession::session_slot_on_err()
{
    LOG_TRACE() << "UartSession On Err";
    begin_dispatch();
    emit uartsession_signal_on_err(this);
    end_dispatch();
}

void UartSession::slot_start_timer(int ms)
{
    timer_->start(ms);
}
