/*
 * Wraps one serial port: it is configured, opened, written and closed here, while received blocks
 * and errors are passed on as signals. uart_init must succeed before uart_open, which connects the
 * port's signals; uart_close disconnects them again. A failed open leaves its details in a
 * per-thread slot, so last_open_failure has to be asked on the thread that tried the open.
 */
#include "uart.h"

#include "logline.h"

#include <QThreadStorage>

namespace
{
// Per thread through Qt: with mingw-w64 a C++ thread_local whose destructor runs at the end of
// a QThread (a native Windows thread) stops that thread from ending.
QThreadStorage<UartOpenFailure> g_last_open_failure;
} // namespace

UartOpenFailure Uart::last_open_failure()
{
    // A thread that has recorded nothing yet gets a default-constructed entry.
    return g_last_open_failure.localData();
}

Uart::Uart(const QString &port_name, QObject *parent) : QObject(parent), port_name_(port_name)
{
    // The port is a child so that moving the Uart to another thread moves the port too.
    port_.setParent(this);
    LOG_PLAIN("Uart Construct! port:%s", qPrintable(port_name_));
}

Uart::~Uart()
{
    // If the port is already closed this only logs and returns -1, so an earlier uart_close does
    // not matter.
    uart_close();
    LOG_PLAIN("Uart Disconstruct! port:%s", qPrintable(port_name_));
}

void Uart::uart_set_cfg_info(const UartCfgInfo *cfg)
{
    if (cfg == nullptr) {
        LOG_PLAIN("uart_set_cfg_info failed!  bad parm!!");
        return;
    }
    port_.set_port_name(port_name_);
    port_.set_baud_rate(cfg->baud_rate, cfg->directions);
    port_.set_data_bits(cfg->data_bits);
    port_.set_parity(cfg->parity);
    port_.set_stop_bits(cfg->stop_bits);
    port_.set_flow_control(cfg->flow_control);
}

int Uart::uart_init(const UartCfgInfo *cfg)
{
    if (cfg == nullptr) {
        LOG_PLAIN("uart init failed!  bad parm!!");
        return -1;
    }
    // uart_close leaves inited_ set: a closed port can be opened again without another uart_init,
    // and a second uart_init is refused.
    if (inited_) {
        LOG_PLAIN("uart init failed!  already inited!!");
        return -1;
    }
    uart_set_cfg_info(cfg);
    inited_ = true;
    return 0;
}

int Uart::uart_open(QIODevice::OpenMode mode)
{
    if (!inited_) {
        LOG_PLAIN("Uart Not init! port:%s", qPrintable(port_name_));
        return -1;
    }
    if (port_.is_open()) {
        LOG_PLAIN("Uart already open! port:%s", qPrintable(port_name_));
        return -1;
    }
    // Cleared before the attempt, so that after a successful open the slot no longer describes an
    // earlier failure. The two early returns above leave it untouched.
    g_last_open_failure.localData() = UartOpenFailure();
    if (!port_.open(mode)) {
        LOG_PLAIN("Uart Open failed! port:%s", qPrintable(port_name_));
        g_last_open_failure.localData() = UartOpenFailure();
        g_last_open_failure.localData().port = port_name_;
        g_last_open_failure.localData().error = port_.error();
        g_last_open_failure.localData().text = port_.error_string();
        g_last_open_failure.localData().busy = port_.held_by_other();
        g_last_open_failure.localData().holder_pid = port_.holder_pid();
        g_last_open_failure.localData().holder_name = port_.holder_name();
        LOG_PLAIN("Uart open error: port:%s: %s", qPrintable(port_name_), qPrintable(port_.error_string()));
        return -1;
    }
    // Connected only once the port is open, so an error raised during a failed open does not reach
    // uart_slot_on_err; the caller learns of it from the return value.
    connect(&port_, &UartPort::error_occurred, this, &Uart::uart_slot_on_err);
    connect(&port_, &UartPort::ready_read, this, &Uart::uart_slot_ready_read);
    // The port only buffers what its notifier has read; bytes still queued in the
    // driver from before the open must be dropped there as well.
    port_.read_all();
    port_.clear_input();
    return 0;
}

int Uart::uart_close()
{
    if (!port_.is_open()) {
        LOG_PLAIN("Uart not open! port:%s", qPrintable(port_name_));
        return -1;
    }
    // Disconnected first, so that draining and closing the port cannot call back into these slots.
    disconnect(&port_, &UartPort::error_occurred, this, &Uart::uart_slot_on_err);
    disconnect(&port_, &UartPort::ready_read, this, &Uart::uart_slot_ready_read);
    port_.read_all();
    port_.close();
    return 0;
}

int Uart::uart_write(const char *data, int size)
{
    if (data == nullptr || size <= 0) {
        LOG_PLAIN("uart_write Bad parm! port:%s", qPrintable(port_name_));
        return -1;
    }
    if (!port_.is_open()) {
        LOG_PLAIN("Uart not open! port:%s", qPrintable(port_name_));
        return -1;
    }
    // Only -1 counts as failure; a count smaller than size is returned as it is, so callers must
    // compare it themselves.
    const qint64 written = port_.write(data, size);
    if (written == -1) {
        LOG_PLAIN("uart_write failed! port:%s", qPrintable(port_name_));
        return -1;
    }
    if (print_data_) {
        LOG_PLAIN("Uart Write Success: size = %d", size);
        log_hex_dump(data, size);
    }
    return static_cast<int>(written);
}

bool Uart::uart_set_baudrate(int rate)
{
    // Sets both directions, whatever cfg->directions said in uart_set_cfg_info.
    return port_.set_baud_rate(rate, UartPort::AllDirections);
}

bool Uart::uart_is_open() const
{
    return port_.is_open();
}

void Uart::uart_set_print(bool print)
{
    print_data_ = print;
}

bool Uart::uart_get_print() const
{
    return print_data_;
}

void Uart::uart_slot_ready_read()
{
    if (!port_.is_open()) {
        LOG_PLAIN("Uart not open! port:%s", qPrintable(port_name_));
        return;
    }
    QByteArray block = port_.read_all();
    if (print_data_) {
        LOG_PLAIN("Uart Ready Read: size = %d", block.size());
        log_hex_dump(block.constData(), block.size());
    }
    // The block is passed on without a look at message boundaries, so receivers must put split
    // messages together themselves.
    emit uart_signal_ready_read(block);
}

void Uart::uart_slot_on_err(UartPort::SerialPortError err)
{
    if (err == UartPort::NoError)
        return;
    LOG_PLAIN("串口断开连接或其它错误:%s : %d", qPrintable(port_name_), static_cast<int>(err));
    // Closed before the signal goes out, so a directly connected handler finds the port closed and
    // may call uart_open again. Every error code except NoError ends the connection this way.
    uart_close();
    emit uart_signal_on_err();
}
