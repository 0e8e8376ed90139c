#include "uart.h"

#include "logline.h"
#include "port_lock.h"

#include <QFileInfo>

namespace
{
thread_local UartOpenFailure g_last_open_failure;

QString device_path(const QString &port_name)
{
    return port_name.startsWith('/') ? port_name : QStringLiteral("/dev/") + port_name;
}

void note_holder(UartOpenFailure &failure, const PortHolder &holder)
{
    failure.busy = true;
    failure.holder_pid = holder.Pid;
    failure.holder_name = QString::fromStdString(holder.Name);
}
} // namespace

UartOpenFailure Uart::last_open_failure()
{
    return g_last_open_failure;
}

Uart::Uart(const QString &port_name, QObject *parent) : QObject(parent), port_name_(port_name)
{
    // The port is a child so that moving the Uart to another thread moves the port too.
    port_.setParent(this);
    LOG_PLAIN("Uart Construct! port:%s", qPrintable(port_name_));
}

Uart::~Uart()
{
    uart_close();
    LOG_PLAIN("Uart Disconstruct! port:%s", qPrintable(port_name_));
}

void Uart::uart_set_cfg_info(const UartCfgInfo *cfg)
{
    if (cfg == nullptr) {
        LOG_PLAIN("uart_set_cfg_info failed!  bad parm!!");
        return;
    }
    port_.setPortName(port_name_);
    port_.setBaudRate(cfg->baud_rate, cfg->directions);
    port_.setDataBits(cfg->data_bits);
    port_.setParity(cfg->parity);
    port_.setStopBits(cfg->stop_bits);
    port_.setFlowControl(cfg->flow_control);
}

int Uart::uart_init(const UartCfgInfo *cfg)
{
    if (cfg == nullptr) {
        LOG_PLAIN("uart init failed!  bad parm!!");
        return -1;
    }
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
    if (port_.isOpen()) {
        LOG_PLAIN("Uart already open! port:%s", qPrintable(port_name_));
        return -1;
    }
    g_last_open_failure = UartOpenFailure();
    if (!port_.open(mode)) {
        LOG_PLAIN("Uart Open failed! port:%s", qPrintable(port_name_));
        g_last_open_failure = UartOpenFailure();
        g_last_open_failure.port = port_name_;
        g_last_open_failure.error = port_.error();
        g_last_open_failure.text = port_.errorString();
        // Qt reports a port held by another program (its lock file, TIOCEXCL) as a permission
        // error too; a device the user may read and write is busy instead.
        const QFileInfo device(device_path(port_name_));
        if (port_.error() == QSerialPort::PermissionError && device.isReadable() && device.isWritable())
            note_holder(g_last_open_failure, FindPortHolder(device.filePath().toStdString()));
        LOG_PLAIN("Uart open error: port:%s: %s", qPrintable(port_name_), qPrintable(port_.errorString()));
        return -1;
    }
    // A port another program holds (ZP4, or a second copy of this tool) is left to it: the
    // lock keeps out what TIOCEXCL does not (root), and the probe skips the port.
    if (!LockPortExclusive(static_cast<int>(port_.handle()))) {
        const QString device = device_path(port_name_);
        const PortHolder holder = FindPortHolder(device.toStdString());
        const std::string described = DescribePortHolder(holder);
        port_.close();
        const QString text =
            QStringLiteral("Device or resource busy, held by ") +
            (described.empty() ? QStringLiteral("another program") : QString::fromStdString(described));
        LOG_PLAIN("Uart Open failed! port:%s", qPrintable(port_name_));
        g_last_open_failure = UartOpenFailure();
        g_last_open_failure.port = port_name_;
        g_last_open_failure.error = QSerialPort::PermissionError;
        g_last_open_failure.text = text;
        note_holder(g_last_open_failure, holder);
        LOG_PLAIN("Uart open error: port:%s: %s", qPrintable(port_name_), qPrintable(text));
        return -1;
    }
    connect(&port_, &QSerialPort::errorOccurred, this, &Uart::uart_slot_on_err);
    connect(&port_, &QSerialPort::readyRead, this, &Uart::uart_slot_ready_read);
    // QSerialPort only buffers what its notifier has read; bytes still queued in the
    // driver from before the open must be dropped there as well.
    port_.readAll();
    port_.clear(QSerialPort::Input);
    return 0;
}

int Uart::uart_close()
{
    if (!port_.isOpen()) {
        LOG_PLAIN("Uart not open! port:%s", qPrintable(port_name_));
        return -1;
    }
    disconnect(&port_, &QSerialPort::errorOccurred, this, &Uart::uart_slot_on_err);
    disconnect(&port_, &QSerialPort::readyRead, this, &Uart::uart_slot_ready_read);
    port_.readAll();
    port_.close();
    return 0;
}

int Uart::uart_write(const char *data, int size)
{
    if (data == nullptr || size <= 0) {
        LOG_PLAIN("uart_write Bad parm! port:%s", qPrintable(port_name_));
        return -1;
    }
    if (!port_.isOpen()) {
        LOG_PLAIN("Uart not open! port:%s", qPrintable(port_name_));
        return -1;
    }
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
    return port_.setBaudRate(rate, QSerialPort::AllDirections);
}

bool Uart::uart_is_open() const
{
    return port_.isOpen();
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
    if (!port_.isOpen()) {
        LOG_PLAIN("Uart not open! port:%s", qPrintable(port_name_));
        return;
    }
    QByteArray block = port_.readAll();
    if (print_data_) {
        LOG_PLAIN("Uart Ready Read: size = %d", block.size());
        log_hex_dump(block.constData(), block.size());
    }
    emit uart_signal_ready_read(block);
}

void Uart::uart_slot_on_err(QSerialPort::SerialPortError err)
{
    if (err == QSerialPort::NoError)
        return;
    LOG_PLAIN("串口断开连接或其它错误:%s : %d", qPrintable(port_name_), static_cast<int>(err));
    uart_close();
    emit uart_signal_on_err();
}
