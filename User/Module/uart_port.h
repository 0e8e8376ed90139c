#pragma once
// The system's serial port under one Uart: Qt's QSerialPort on Linux; on Windows, where the
// tool is built without Qt's serial module, the Win32 communication functions. The settings
// and error codes carry QSerialPort's names and numbers, so a port error logs the same code
// on both systems.

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QString>

#include <cstdint>
#include <memory>

class UartPort : public QObject
{
    Q_OBJECT
  public:
    enum DataBits { Data5 = 5, Data6 = 6, Data7 = 7, Data8 = 8 };
    enum Parity { NoParity = 0, EvenParity = 2, OddParity = 3, SpaceParity = 4, MarkParity = 5 };
    enum StopBits { OneStop = 1, OneAndHalfStop = 3, TwoStop = 2 };
    enum FlowControl { NoFlowControl, HardwareControl, SoftwareControl };
    enum Direction { Input = 1, Output = 2, AllDirections = Input | Output };
    Q_DECLARE_FLAGS(Directions, Direction)
    enum SerialPortError {
        NoError,
        DeviceNotFoundError,
        PermissionError,
        OpenError,
        ParityError,
        FramingError,
        BreakConditionError,
        WriteError,
        ReadError,
        ResourceError,
        UnsupportedOperationError,
        UnknownError,
        TimeoutError,
        NotOpenError
    };

    explicit UartPort(QObject *parent = nullptr);
    ~UartPort() override;

    // The setters take effect at once on an open port and are kept for the next open.
    void set_port_name(const QString &name);
    bool set_baud_rate(int32_t rate, Directions directions);
    bool set_data_bits(DataBits bits);
    bool set_parity(Parity parity);
    bool set_stop_bits(StopBits bits);
    bool set_flow_control(FlowControl flow);

    // Opens the port for this program alone: a port another program holds fails with
    // PermissionError and a text that names the holder where the system tells it.
    bool open(QIODevice::OpenMode mode);
    void close();
    bool is_open() const;
    // Queues the bytes and returns their count, or -1; the write does not wait for the line.
    qint64 write(const char *data, qint64 size);
    // Everything received so far.
    QByteArray read_all();
    // Drops what the driver holds of the input.
    bool clear_input();
    SerialPortError error() const;
    QString error_string() const;
    // Whether the last open failed because another program holds the port, and that program
    // as far as the system names it (pid 0 when not known).
    bool held_by_other() const;
    long holder_pid() const;
    QString holder_name() const;

  signals:
    void ready_read();
    void error_occurred(UartPort::SerialPortError error);

  private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(UartPort::Directions)
