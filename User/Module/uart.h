#pragma once
// One serial port of the headset tool. The owner (a packet session) gets every received
// block through uart_signal_ready_read and one uart_signal_on_err per port failure.

#include "uart_port.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>

struct UartCfgInfo {
    int32_t baud_rate;
    UartPort::DataBits data_bits;
    UartPort::Parity parity;
    UartPort::StopBits stop_bits;
    UartPort::FlowControl flow_control;
    UartPort::Directions directions; // the directions the baud rate applies to
};

// Why the last uart_open of the calling thread failed. Sessions open their port in their
// client's thread, so a client asks right after add_session gave it nothing.
struct UartOpenFailure {
    QString port;
    UartPort::SerialPortError error = UartPort::NoError;
    QString text; // the system's error text
    // Another program holds the port (the user may open it): busy, not a permission problem.
    bool busy = false;
    long holder_pid = 0; // the process that holds it, 0 when not known
    QString holder_name;
};

class Uart : public QObject
{
    Q_OBJECT
  public:
    static UartOpenFailure last_open_failure();

    explicit Uart(const QString &port_name, QObject *parent = nullptr);
    ~Uart() override;

    void uart_set_cfg_info(const UartCfgInfo *cfg);
    int uart_init(const UartCfgInfo *cfg);
    int uart_open(QIODevice::OpenMode mode);
    int uart_close();
    int uart_write(const char *data, int size);
    bool uart_set_baudrate(int rate);
    bool uart_is_open() const;
    void uart_set_print(bool print);
    bool uart_get_print() const;

  signals:
    void uart_signal_ready_read(QByteArray &data);
    void uart_signal_on_err();

  private slots:
    void uart_slot_ready_read();
    void uart_slot_on_err(UartPort::SerialPortError err);

  private:
    QString port_name_;
    UartPort port_;
    bool inited_ = false;
    bool print_data_ = true;
};
