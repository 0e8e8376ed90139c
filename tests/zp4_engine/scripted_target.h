#pragma once
// A radio target in process, for the engine's step tests: a session's port (PortInterface)
// and clock (SessionClock) that answer what the session sends without a serial line. It
// plays the boot ROM (STX every 30 ms, ACK, check byte) and then the flash loader, which
// answers each request mail with its right confirmation from a small memory model, unless a
// scripted fault says otherwise: a refused request, an answer cut short, a wrong CRC or
// silence. Its mails are framed by the product's frame codec, so the session's receiver is
// the real one. Waiting on it moves the clock on instead of sleeping.

#include "serial_port.h"
#include "tick.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace engine_test
{

using Bytes = std::vector<uint8_t>;

class FakeClock : public SessionClock
{
  public:
    uint64_t NowMs() override { return now_; }
    void PauseMs(uint32_t ms) override { now_ += ms; }

  private:
    uint64_t now_ = 1000;
};

// What the target does with a request of one primitive.
enum class MailFault {
    Refuse,  // the confirmation carries a failure status (a read: another primitive's number)
    Short,   // only the first half of the confirmation's frame comes
    BadCrc,  // the confirmation's CRC is wrong
    Silence, // no answer at all
};

// What the boot ROM or the preloader does wrong.
enum class BootFault {
    None,
    Silent,              // never announces itself
    NoAck,               // takes SOH and the length, never answers
    WrongCheck,          // takes the block, answers with a wrong check byte
    PreloaderSilent,     // the preloader never answers its first handshake
    PreloaderWrongCheck, // the preloader takes the flash loader, answers with a wrong check byte
};

class ScriptedTarget : public PortInterface
{
  public:
    // The flash the flash loader describes: where it sits, how large, its sector size.
    ScriptedTarget(FakeClock &clock, uint32_t flashStart, uint32_t flashSize, uint32_t sectorSize);

    // The next `times` requests of the primitive get the fault; times < 0: every one.
    void AddFault(uint8_t primitive, MailFault fault, int times);
    void SetBootFault(BootFault fault) { boot_ = fault; }
    // Starts the target in its boot ROM instead of with the flash loader running. With a
    // preloader, the boot ROM's block is a preloader that takes the flash loader as a second
    // block at the rate the PC picks.
    void StartInBootRom(bool preloader = false);
    // Memory outside the flash (identification registers).
    void SetMemory(uint32_t address, const Bytes &bytes);
    // Bytes that writes never change (a status register stuck at a value).
    void HoldMemory(uint32_t address, const Bytes &bytes);
    // The line hangs up when a request of the primitive arrives: it gets no answer, and every
    // port operation after it fails.
    void HangUpAt(uint8_t primitive) { hangUpAt_ = primitive; }

    uint8_t Byte(uint32_t address) const;
    Bytes Read(uint32_t address, uint32_t length) const;
    // Requests received so far, by primitive; and the rates the PC set, in order.
    int Requests(uint8_t primitive) const;
    const std::vector<uint32_t> &Rates() const { return rates_; }
    // Request frames whose CRC was wrong or that began with another byte than 0x46.
    int BadRequestFrames() const { return badFrames_; }

    PortHandle Open(const std::string &device, uint32_t baud, PortOpenFailure *failure) override;
    std::string AskLowLatency(PortHandle, PortLatency &) override { return std::string(); }
    void UndoLowLatency(const PortLatency &) override {}
    void Close(PortHandle) override {}
    bool SetRate(PortHandle port, uint32_t baud) override;
    bool Write(PortHandle port, const uint8_t *data, size_t length, uint32_t baud,
               std::string *fault) override;
    size_t Read(PortHandle port, uint8_t *buffer, size_t maxLength, std::string *fault) override;
    bool WaitReadable(PortHandle port, uint32_t timeoutMs, std::string *fault) override;
    bool IsVirtual(PortHandle) override { return true; }
    void SetRts(PortHandle, bool) override {}

  private:
    enum class Stage { WaitSoh, Block, WaitAck, Hello, BaudCodes, Ready, Length, SecondBlock, Mails };

    void Announce();
    void BootByte(uint8_t b);
    void PreloaderByte(uint8_t b);
    uint8_t CheckByte() const;
    void TakeMails();
    Bytes Answer(const Bytes &request);
    void Store(uint32_t address, const uint8_t *bytes, size_t length);
    void Program(uint32_t address, const uint8_t *bytes, size_t length);
    void Erase(uint32_t address, uint32_t length);
    void Send(const Bytes &request, Bytes cfm);

    FakeClock &clock_;
    uint32_t flashStart_;
    uint32_t flashSize_;
    uint32_t sectorSize_;
    std::map<uint32_t, uint8_t> memory_; // bytes written; flash reads 0xFF, the rest 0 elsewhere
    std::map<uint32_t, uint8_t> held_;   // bytes no write changes
    int hangUpAt_ = -1;                  // primitive whose request hangs the line up; -1: none
    bool hungUp_ = false;
    struct Rule {
        uint8_t Primitive;
        MailFault Fault;
        int Times;
    };
    std::vector<Rule> rules_;
    std::map<uint8_t, int> requests_;
    std::vector<uint32_t> rates_;
    int badFrames_ = 0;
    Stage stage_ = Stage::Mails;
    BootFault boot_ = BootFault::None;
    bool preloader_ = false;
    uint64_t nextStx_ = 0;
    Bytes header_; // SOH and the length bytes received so far
    uint32_t blockLeft_ = 0;
    uint8_t blockCheck_ = 0;
    Bytes in_;                // request bytes not yet taken
    std::deque<uint8_t> out_; // bytes on their way to the PC
};

} // namespace engine_test
