// The serial port on Linux: Qt's QSerialPort, with the exclusive lock that keeps a second
// program off the port.
#include "uart_port.h"

#include "port_lock.h"

#include <QFileInfo>
#include <QSerialPort>

// The codes are QSerialPort's own, so that the log shows the same numbers on every system.
static_assert(int(UartPort::Data8) == int(QSerialPort::Data8) &&
              int(UartPort::Data5) == int(QSerialPort::Data5));
static_assert(int(UartPort::NoParity) == int(QSerialPort::NoParity) &&
              int(UartPort::EvenParity) == int(QSerialPort::EvenParity) &&
              int(UartPort::OddParity) == int(QSerialPort::OddParity) &&
              int(UartPort::SpaceParity) == int(QSerialPort::SpaceParity) &&
              int(UartPort::MarkParity) == int(QSerialPort::MarkParity));
static_assert(int(UartPort::OneStop) == int(QSerialPort::OneStop) &&
              int(UartPort::OneAndHalfStop) == int(QSerialPort::OneAndHalfStop) &&
              int(UartPort::TwoStop) == int(QSerialPort::TwoStop));
static_assert(int(UartPort::NoFlowControl) == int(QSerialPort::NoFlowControl) &&
              int(UartPort::HardwareControl) == int(QSerialPort::HardwareControl) &&
              int(UartPort::SoftwareControl) == int(QSerialPort::SoftwareControl));
static_assert(int(UartPort::Input) == int(QSerialPort::Input) &&
              int(UartPort::AllDirections) == int(QSerialPort::AllDirections));
static_assert(int(UartPort::PermissionError) == int(QSerialPort::PermissionError) &&
              int(UartPort::WriteError) == int(QSerialPort::WriteError) &&
              int(UartPort::ReadError) == int(QSerialPort::ReadError) &&
              int(UartPort::ResourceError) == int(QSerialPort::ResourceError) &&
              int(UartPort::NotOpenError) == int(QSerialPort::NotOpenError));

namespace
{
QString device_path(const QString &port_name)
{
    return port_name.startsWith('/') ? port_name : QStringLiteral("/dev/") + port_name;
}
} // namespace

struct UartPort::Impl {
    QSerialPort *port = nullptr;
    // Set when the port opened but its lock was refused; QSerialPort knows nothing of it.
    QString lock_failure;
    bool busy = false;
    PortHolder holder;

    void note_holder(const PortHolder &h)
    {
        busy = true;
        holder = h;
    }
};

UartPort::UartPort(QObject *parent) : QObject(parent), d_(std::make_unique<Impl>())
{
    // A child, so that moving the Uart to another thread moves the port too.
    d_->port = new QSerialPort(this);
    connect(d_->port, &QSerialPort::readyRead, this, &UartPort::ready_read);
    connect(d_->port, &QSerialPort::errorOccurred, this, [this](QSerialPort::SerialPortError err) {
        emit error_occurred(static_cast<SerialPortError>(err));
    });
}

UartPort::~UartPort() = default;

void UartPort::set_port_name(const QString &name)
{
    d_->port->setPortName(name);
}

bool UartPort::set_baud_rate(int32_t rate, Directions directions)
{
    return d_->port->setBaudRate(rate, static_cast<QSerialPort::Directions>(int(directions)));
}

bool UartPort::set_data_bits(DataBits bits)
{
    return d_->port->setDataBits(static_cast<QSerialPort::DataBits>(bits));
}

bool UartPort::set_parity(Parity parity)
{
    return d_->port->setParity(static_cast<QSerialPort::Parity>(parity));
}

bool UartPort::set_stop_bits(StopBits bits)
{
    return d_->port->setStopBits(static_cast<QSerialPort::StopBits>(bits));
}

bool UartPort::set_flow_control(FlowControl flow)
{
    return d_->port->setFlowControl(static_cast<QSerialPort::FlowControl>(flow));
}

bool UartPort::open(QIODevice::OpenMode mode)
{
    d_->lock_failure.clear();
    d_->busy = false;
    d_->holder = PortHolder();
    const QString device = device_path(d_->port->portName());
    if (!d_->port->open(mode)) {
        // Qt reports a port held by another program (its lock file, TIOCEXCL) as a permission
        // error too; a device the user may read and write is busy instead.
        const QFileInfo info(device);
        if (d_->port->error() == QSerialPort::PermissionError && info.isReadable() && info.isWritable())
            d_->note_holder(FindPortHolder(device.toStdString()));
        return false;
    }
    // A port another program holds (ZP4, or a second copy of this tool) is left to it: the
    // lock keeps out what TIOCEXCL does not (root), and the probe skips the port.
    if (!LockPortExclusive(static_cast<int>(d_->port->handle()))) {
        const PortHolder holder = FindPortHolder(device.toStdString());
        const std::string described = DescribePortHolder(holder);
        d_->port->close();
        d_->lock_failure =
            QStringLiteral("Device or resource busy, held by ") +
            (described.empty() ? QStringLiteral("another program") : QString::fromStdString(described));
        d_->note_holder(holder);
        return false;
    }
    return true;
}

void UartPort::close()
{
    d_->port->close();
}

bool UartPort::is_open() const
{
    return d_->port->isOpen();
}

qint64 UartPort::write(const char *data, qint64 size)
{
    return d_->port->write(data, size);
}

QByteArray UartPort::read_all()
{
    return d_->port->readAll();
}

bool UartPort::clear_input()
{
    return d_->port->clear(QSerialPort::Input);
}

UartPort::SerialPortError UartPort::error() const
{
    return d_->lock_failure.isEmpty() ? static_cast<SerialPortError>(d_->port->error()) : PermissionError;
}

QString UartPort::error_string() const
{
    return d_->lock_failure.isEmpty() ? d_->port->errorString() : d_->lock_failure;
}

bool UartPort::held_by_other() const
{
    return d_->busy;
}

long UartPort::holder_pid() const
{
    return d_->holder.Pid;
}

QString UartPort::holder_name() const
{
    return QString::fromStdString(d_->holder.Name);
}
