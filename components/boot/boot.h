#pragma once
// Bringing a radio target from its boot ROM to a running flash loader. The boot ROM
// announces itself with STX at a rate that scales with the target's crystal, takes one code
// block (SOH, length low byte first, the block, ACK and XOR check byte) and runs it. For
// some types that block is a preloader which switches to the final rate itself and takes the
// flash loader as a second block; for the others the flash loader is switched to the final
// rate by a mail.

#include "pcmails.h"
#include "target_types.h"

#include <cstdint>
#include <string>

constexpr uint8_t STX = 0x02;
constexpr uint8_t SOH = 0x01;
constexpr uint8_t ACK = 0x06;
// Preloader handshakes: PC sends the request byte, the preloader answers with the next.
constexpr uint8_t kPreloaderHello = 0x01;
constexpr uint8_t kPreloaderHelloAnswer = 0x02;
constexpr uint8_t kPreloaderReady = 0x03;
constexpr uint8_t kPreloaderReadyAnswer = 0x04;

constexpr uint32_t kDetectWaitMs = 1000; // per probed rate
constexpr uint32_t kDiscardWaitMs = 300;
constexpr uint32_t kFirstStxWaitMs = 1000;
constexpr uint32_t kAttemptStxWaitMs = 500;
constexpr int kBootAttempts = 5;
constexpr uint32_t kBetweenAttemptsMs = 200;
constexpr uint32_t kBootAckTimeoutMs = 200;
constexpr uint32_t kChkTimeoutPerByteFactor = 15000; // ms = length * 15000 / rate
constexpr uint32_t kAfterFinalAckMs = 200;
constexpr int kPreloaderTries = 5;
constexpr uint32_t kPreloaderAnswerMs = 100;
constexpr uint32_t kPreloaderRetryPauseMs = 50;
constexpr uint32_t kAfterBaudCodesMs = 50;
constexpr uint32_t kBeforeSecondImageMs = 10;
constexpr uint32_t kPreloaderChkRateBaud = 9600; // the check-byte wait always counts at 9600
constexpr uint32_t kBeforeVersionMailMs = 3;
constexpr uint32_t kBaudSwitchPauseMs = 20;
constexpr uint32_t kBootLockSettleMs = 100;
constexpr uint8_t kUnlistedBaudCode = 0x01;

// PC rate of the boot ROM stage for a nominal rate and frequency index; 0 for an index
// outside 0..4.
uint32_t ScaledBootRate(uint32_t nominal, int32_t freq);

// PC rate of the preloader's final rate for Baudrate and frequency index; 0 outside 0..4.
uint32_t ScaledPreloaderRate(uint32_t baudrate, int32_t freq);

// Code the preloader takes for a final rate; kUnlistedBaudCode for a rate outside its table.
uint8_t PreloaderBaudCode(uint32_t baudrate);

// False when the target type cannot run at baudrate: a type whose preloader switches the
// rate knows only the rates of its code table (the flash loader of the others takes any).
bool TargetReachesBaudrate(uint32_t target, uint32_t baudrate);

// The rates a type with a preloader reaches, as a list for a message ("9600, 19200, ...").
std::string PreloaderBaudrates();

// XOR of all bytes, starting from 0.
uint8_t ImageCheckByte(const uint8_t *data, size_t length);

// Resolves FREQ_AUTO_DETECT by listening for STX at 9600, 19200, 22222 and 11111; an
// undetected frequency leaves -1. With a given frequency it only discards one byte.
// Returns an error code only for a serial fault.
int DetectTargetFreq(SessionContext &s);

// Downloads the target code for Target and TargetFreq (0..4) and leaves the PC port at the
// final rate with the flash loader answering mails. Returns an error code (0 success).
int DownloadTargetCode(SessionContext &s);

// Holds the process's boot lock for the session while it downloads: one download at a time,
// and the other sessions' link operations wait meanwhile. A session with ParallelBoot set
// takes no lock: its download runs side by side with the others and holds nobody up.
class BootLockHold
{
  public:
    explicit BootLockHold(SessionContext &s);
    ~BootLockHold();
    BootLockHold(const BootLockHold &) = delete;
    BootLockHold &operator=(const BootLockHold &) = delete;

  private:
    bool held_;
};
