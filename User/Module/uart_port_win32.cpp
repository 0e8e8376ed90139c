// The serial port on Windows, through the Win32 communication functions: "\\.\COMn" opened
// for overlapped I/O, a device control block for the line, time-outs under which a read
// returns at once with what the driver holds. A read that finds nothing waits for the
// arrival event (EV_RXCHAR); every completion comes to the owning thread through a
// QWinEventNotifier, so received blocks and errors arrive as signals there, as with
// QSerialPort. Writes are queued and go out one overlapped WriteFile at a time.
#include "uart_port.h"

#include <QMetaObject>
#include <QWinEventNotifier>

#include <windows.h>

namespace
{

constexpr DWORD kReadChunkBytes = 4096;

// The error a failed open, read or write reports, as QSerialPort names it on Windows.
UartPort::SerialPortError error_of(DWORD code, UartPort::SerialPortError other)
{
    switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return UartPort::DeviceNotFoundError;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
        return UartPort::PermissionError;
    case ERROR_INVALID_HANDLE:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_REMOVED:
    case ERROR_OPERATION_ABORTED:
        return UartPort::ResourceError;
    case ERROR_INVALID_PARAMETER:
        return UartPort::UnsupportedOperationError;
    default:
        return other;
    }
}

QString system_text(DWORD code)
{
    wchar_t *text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    if (n == 0 || text == nullptr)
        return QStringLiteral("Windows error %1").arg(code);
    // The system's texts end with a line break.
    const QString s = QString::fromWCharArray(text, static_cast<int>(n)).trimmed();
    LocalFree(text);
    return s;
}

} // namespace

struct UartPort::Impl {
    UartPort *q = nullptr;
    QString name;
    int32_t baud_rate = 9600;
    DataBits data_bits = Data8;
    Parity parity = NoParity;
    StopBits stop_bits = OneStop;
    FlowControl flow = NoFlowControl;

    HANDLE handle = INVALID_HANDLE_VALUE;
    OVERLAPPED read_ov{};
    OVERLAPPED wait_ov{};
    OVERLAPPED write_ov{};
    QWinEventNotifier *read_done = nullptr;
    QWinEventNotifier *wait_done = nullptr;
    QWinEventNotifier *write_done = nullptr;
    bool reading = false;
    bool waiting = false;
    bool writing = false;
    bool error_reported = false;
    DWORD wait_mask = 0;
    char chunk[kReadChunkBytes];
    QByteArray received;
    QByteArray queued;
    QByteArray in_flight;

    SerialPortError error = NoError;
    QString error_text;
    bool busy = false;

    bool is_open() const { return handle != INVALID_HANDLE_VALUE; }
    bool apply_line();
    void set_error(SerialPortError e, DWORD code);
    void report(SerialPortError e, DWORD code);
    void start_read();
    void start_wait();
    void start_write();
    void on_read_done();
    void on_wait_done();
    void on_write_done();
    void announce_received();
};

bool UartPort::Impl::apply_line()
{
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!GetCommState(handle, &dcb))
        return false;
    dcb.BaudRate = static_cast<DWORD>(baud_rate);
    dcb.ByteSize = static_cast<BYTE>(data_bits);
    dcb.fBinary = TRUE;
    dcb.fParity = parity != NoParity;
    switch (parity) {
    case EvenParity:
        dcb.Parity = EVENPARITY;
        break;
    case OddParity:
        dcb.Parity = ODDPARITY;
        break;
    case SpaceParity:
        dcb.Parity = SPACEPARITY;
        break;
    case MarkParity:
        dcb.Parity = MARKPARITY;
        break;
    case NoParity:
        dcb.Parity = NOPARITY;
        break;
    }
    dcb.StopBits = stop_bits == TwoStop          ? TWOSTOPBITS
                   : stop_bits == OneAndHalfStop ? ONE5STOPBITS
                                                 : ONESTOPBIT;
    dcb.fOutxCtsFlow = flow == HardwareControl;
    dcb.fRtsControl = flow == HardwareControl ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_DISABLE;
    dcb.fOutX = flow == SoftwareControl;
    dcb.fInX = flow == SoftwareControl;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    if (dcb.fDtrControl == DTR_CONTROL_HANDSHAKE)
        dcb.fDtrControl = DTR_CONTROL_DISABLE;
    // A line error must not end the reads and writes that follow it.
    dcb.fAbortOnError = FALSE;
    dcb.fNull = FALSE;
    dcb.fErrorChar = FALSE;
    return SetCommState(handle, &dcb) != 0;
}

void UartPort::Impl::set_error(SerialPortError e, DWORD code)
{
    error = e;
    error_text = system_text(code);
}

// One error per open port reaches the owner, from the event loop as QSerialPort's do, so an
// owner that closes the port in its slot never does so inside one of this port's calls.
void UartPort::Impl::report(SerialPortError e, DWORD code)
{
    set_error(e, code);
    if (error_reported)
        return;
    error_reported = true;
    QMetaObject::invokeMethod(
        q,
        [this, e] {
            if (is_open())
                emit q->error_occurred(e);
        },
        Qt::QueuedConnection);
}

void UartPort::Impl::announce_received()
{
    QMetaObject::invokeMethod(
        q,
        [this] {
            if (is_open() && !received.isEmpty())
                emit q->ready_read();
        },
        Qt::QueuedConnection);
}

void UartPort::Impl::start_read()
{
    bool got_any = false;
    for (;;) {
        ResetEvent(read_ov.hEvent);
        DWORD got = 0;
        if (ReadFile(handle, chunk, kReadChunkBytes, &got, &read_ov)) {
            if (got == 0) {
                start_wait();
                break;
            }
            received.append(chunk, static_cast<int>(got));
            got_any = true;
            continue;
        }
        const DWORD code = GetLastError();
        if (code == ERROR_IO_PENDING) {
            // Some drivers (wine's among them) hold the read until a byte arrives.
            reading = true;
            read_done->setEnabled(true);
        } else {
            report(ReadError, code);
        }
        break;
    }
    if (got_any)
        announce_received();
}

void UartPort::Impl::start_wait()
{
    ResetEvent(wait_ov.hEvent);
    wait_mask = 0;
    if (WaitCommEvent(handle, &wait_mask, &wait_ov) || GetLastError() == ERROR_IO_PENDING) {
        // Finished or not, the event is set when the wait is over: the notifier takes it.
        waiting = true;
        wait_done->setEnabled(true);
        return;
    }
    report(ReadError, GetLastError());
}

void UartPort::Impl::on_read_done()
{
    read_done->setEnabled(false);
    reading = false;
    DWORD got = 0;
    if (!GetOverlappedResult(handle, &read_ov, &got, FALSE)) {
        report(ReadError, GetLastError());
        return;
    }
    if (got > 0) {
        received.append(chunk, static_cast<int>(got));
        announce_received();
    }
    start_read();
}

void UartPort::Impl::on_wait_done()
{
    wait_done->setEnabled(false);
    waiting = false;
    DWORD unused = 0;
    if (!GetOverlappedResult(handle, &wait_ov, &unused, FALSE)) {
        report(ReadError, GetLastError());
        return;
    }
    start_read();
}

void UartPort::Impl::start_write()
{
    while (!writing && !queued.isEmpty()) {
        in_flight = queued;
        queued.clear();
        ResetEvent(write_ov.hEvent);
        DWORD written = 0;
        if (WriteFile(handle, in_flight.constData(), static_cast<DWORD>(in_flight.size()), &written,
                      &write_ov)) {
            in_flight.clear();
            continue;
        }
        const DWORD code = GetLastError();
        if (code != ERROR_IO_PENDING) {
            in_flight.clear();
            report(WriteError, code);
            return;
        }
        writing = true;
        write_done->setEnabled(true);
    }
}

void UartPort::Impl::on_write_done()
{
    write_done->setEnabled(false);
    writing = false;
    DWORD written = 0;
    const bool ok = GetOverlappedResult(handle, &write_ov, &written, FALSE);
    in_flight.clear();
    if (!ok) {
        report(WriteError, GetLastError());
        return;
    }
    start_write();
}

UartPort::UartPort(QObject *parent) : QObject(parent), d_(std::make_unique<Impl>())
{
    d_->q = this;
    for (OVERLAPPED *ov : {&d_->read_ov, &d_->wait_ov, &d_->write_ov})
        ov->hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Children, so that moving the Uart to another thread moves them too.
    d_->read_done = new QWinEventNotifier(d_->read_ov.hEvent, this);
    d_->wait_done = new QWinEventNotifier(d_->wait_ov.hEvent, this);
    d_->write_done = new QWinEventNotifier(d_->write_ov.hEvent, this);
    for (QWinEventNotifier *n : {d_->read_done, d_->wait_done, d_->write_done})
        n->setEnabled(false);
    connect(d_->read_done, &QWinEventNotifier::activated, this, [this] { d_->on_read_done(); });
    connect(d_->wait_done, &QWinEventNotifier::activated, this, [this] { d_->on_wait_done(); });
    connect(d_->write_done, &QWinEventNotifier::activated, this, [this] { d_->on_write_done(); });
}

UartPort::~UartPort()
{
    close();
    delete d_->read_done;
    delete d_->wait_done;
    delete d_->write_done;
    for (OVERLAPPED *ov : {&d_->read_ov, &d_->wait_ov, &d_->write_ov})
        CloseHandle(ov->hEvent);
}

void UartPort::set_port_name(const QString &name)
{
    d_->name = name;
}

bool UartPort::set_baud_rate(int32_t rate, Directions)
{
    // A Windows port has one rate for both directions.
    d_->baud_rate = rate;
    return !d_->is_open() || d_->apply_line();
}

bool UartPort::set_data_bits(DataBits bits)
{
    d_->data_bits = bits;
    return !d_->is_open() || d_->apply_line();
}

bool UartPort::set_parity(Parity parity)
{
    d_->parity = parity;
    return !d_->is_open() || d_->apply_line();
}

bool UartPort::set_stop_bits(StopBits bits)
{
    d_->stop_bits = bits;
    return !d_->is_open() || d_->apply_line();
}

bool UartPort::set_flow_control(FlowControl flow)
{
    d_->flow = flow;
    return !d_->is_open() || d_->apply_line();
}

bool UartPort::open(QIODevice::OpenMode mode)
{
    if (d_->is_open())
        return false;
    const QString path =
        d_->name.startsWith(QStringLiteral("\\\\.\\")) ? d_->name : QStringLiteral("\\\\.\\") + d_->name;
    DWORD access = 0;
    if (mode & QIODevice::ReadOnly)
        access |= GENERIC_READ;
    if (mode & QIODevice::WriteOnly)
        access |= GENERIC_WRITE;
    // No sharing: a port another program holds fails with "Access is denied".
    HANDLE h = CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()), access, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
    d_->busy = false;
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        d_->set_error(error_of(code, OpenError), code);
        // A COM port has no permissions of its own: it is refused while another program has it.
        d_->busy = code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION;
        return false;
    }
    d_->handle = h;
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD; // a read returns at once with what is there
    if (!d_->apply_line() || !SetCommTimeouts(h, &timeouts) || !SetCommMask(h, EV_RXCHAR)) {
        const DWORD code = GetLastError();
        CloseHandle(h);
        d_->handle = INVALID_HANDLE_VALUE;
        d_->set_error(error_of(code, OpenError), code);
        return false;
    }
    // What waited on the line before the open is not this session's.
    PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    d_->error = NoError;
    d_->error_text.clear();
    d_->error_reported = false;
    d_->received.clear();
    if (mode & QIODevice::ReadOnly)
        d_->start_read();
    return true;
}

void UartPort::close()
{
    if (!d_->is_open())
        return;
    CancelIo(d_->handle);
    // The cancelled operations still write into their buffers until they are over.
    DWORD unused = 0;
    if (d_->reading)
        GetOverlappedResult(d_->handle, &d_->read_ov, &unused, TRUE);
    if (d_->waiting)
        GetOverlappedResult(d_->handle, &d_->wait_ov, &unused, TRUE);
    if (d_->writing)
        GetOverlappedResult(d_->handle, &d_->write_ov, &unused, TRUE);
    for (QWinEventNotifier *n : {d_->read_done, d_->wait_done, d_->write_done})
        n->setEnabled(false);
    d_->reading = d_->waiting = d_->writing = false;
    PurgeComm(d_->handle, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    CloseHandle(d_->handle);
    d_->handle = INVALID_HANDLE_VALUE;
    d_->received.clear();
    d_->queued.clear();
    d_->in_flight.clear();
}

bool UartPort::is_open() const
{
    return d_->is_open();
}

qint64 UartPort::write(const char *data, qint64 size)
{
    if (!d_->is_open() || size < 0) {
        d_->set_error(NotOpenError, ERROR_INVALID_HANDLE);
        return -1;
    }
    d_->queued.append(data, static_cast<int>(size));
    d_->start_write();
    return size;
}

QByteArray UartPort::read_all()
{
    QByteArray out;
    out.swap(d_->received);
    return out;
}

bool UartPort::clear_input()
{
    d_->received.clear();
    return d_->is_open() && PurgeComm(d_->handle, PURGE_RXCLEAR) != 0;
}

UartPort::SerialPortError UartPort::error() const
{
    return d_->error;
}

QString UartPort::error_string() const
{
    return d_->error_text;
}

bool UartPort::held_by_other() const
{
    return d_->busy;
}

long UartPort::holder_pid() const
{
    return 0;
}

QString UartPort::holder_name() const
{
    return QString();
}
