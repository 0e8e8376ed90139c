#pragma once
// What ZP4 knows about each target type, one row per type: its name, whether it is still
// supported, the boot ROM's rate, the target code blocks it takes, the rate its preloader
// starts at, how its memory is reached and how it is reset. The steps that differ by type
// read these rows; the branches left in the code are the steps themselves.

#include "program_options.h"

#include <array>
#include <cstdint>

constexpr uint32_t kBootBaseBaud = 9600;
constexpr uint32_t kMipsBootBaseBaud = 115200;     // SC14MIPS_QSPI_FLASH_BMC
constexpr uint32_t kScaled9600At12MHzBaud = 11111; // 9600 scaled for a 12 MHz crystal

constexpr size_t kFrequencyCount = 5; // frequency indexes 0..4

// How the memory behind the flash loader is reached.
enum class TargetMemory {
    None,     // retired types
    Internal, // the SC14480's internal flash behind its flash control register
    Parallel, // external parallel flash (CFI or not), or RAM with /RAM
    Qspi,     // QSPI flash that the flash loader describes itself
};

// What the reset after programming does.
enum class ResetRule {
    None,        // the run leaves the target as it is
    PowerBit0,   // BMC reset registers; power off clears bit 0
    PowerBits01, // the same, power off clears bits 0 and 1
};

// A FlashStart of a type whose flash has no fixed place (external parallel flash on a chip
// select the run sets up from its addresses).
constexpr uint32_t kNoFixedFlashStart = 0xFFFFFFFF;

struct TargetTypeRow {
    const char *Name; // as the log prints it
    bool Retired;     // ZP4 no longer programs it
    uint32_t BootBaseBaud;
    // Block the boot ROM takes, per frequency index; nullptr: none at that crystal.
    std::array<const char *, kFrequencyCount> FirstStage;
    const char *SecondStage; // block the preloader takes; nullptr: no preloader
    // Rate the preloader starts at, per frequency index; 0: the rate the boot ROM ran at.
    std::array<uint32_t, kFrequencyCount> PreloaderStartRate;
    TargetMemory Memory;
    ResetRule Reset;
    // Where the flash starts in the target's address space (the SC14480's internal flash, the
    // QSPI flash where the flash loader maps it); kNoFixedFlashStart: not fixed.
    uint32_t FlashStart;
};

// The row of a target type; nullptr above kLastTargetType.
const TargetTypeRow *TargetTypeFacts(uint32_t target);

// Name of a target type as the log prints it; nullptr above kLastTargetType.
const char *TargetTypeName(uint32_t target);

// Boot ROM rate of a target type (kBootBaseBaud for a type outside the table).
uint32_t BootBaseBaud(uint32_t target);
