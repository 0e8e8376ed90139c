/*
 * Forwards the port interface's calls to the platform functions, arguments, results and *fault
 * unchanged, through one shared object.
 */
#include "serial_port.h"

namespace
{

class PlatformPort : public PortInterface
{
  public:
    PortHandle Open(const std::string &device, uint32_t baud, PortOpenFailure *failure) override
    {
        return PortOpen(device, baud, failure);
    }
    std::string AskLowLatency(PortHandle port, PortLatency &undo) override
    {
        return PortAskLowLatency(port, undo);
    }
    // Needs no handle: the timer is restored by its path, and an empty TimerPath restores nothing.
    void UndoLowLatency(const PortLatency &undo) override { PortUndoLowLatency(undo); }
    void Close(PortHandle port) override { PortClose(port); }
    bool SetRate(PortHandle port, uint32_t baud) override { return PortSetRate(port, baud); }
    bool Write(PortHandle port, const uint8_t *data, size_t length, uint32_t baud,
               std::string *fault) override
    {
        // On POSIX baud bounds a stalled write: 960 bytes at 9600 get 1000 ms wire time plus 2000
        // ms slack. Windows ignores it.
        return PortWrite(port, data, length, baud, fault);
    }
    size_t Read(PortHandle port, uint8_t *buffer, size_t maxLength, std::string *fault) override
    {
        return PortRead(port, buffer, maxLength, fault);
    }
    bool WaitReadable(PortHandle port, uint32_t timeoutMs, std::string *fault) override
    {
        return PortWaitReadable(port, timeoutMs, fault);
    }
    bool IsVirtual(PortHandle port) override { return PortIsVirtual(port); }
    void SetRts(PortHandle port, bool on) override { PortSetRts(port, on); }
};

} // namespace

PortInterface &SystemPort()
{
    // Built on the first call and kept until exit, so the address a session holds in Link stays
    // valid.
    static PlatformPort port;
    return port;
}
