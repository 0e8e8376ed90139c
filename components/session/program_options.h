#pragma once
// The program options record of ZP4: everything the command line and the option files set.
// main owns one record; every session works on its own copy (SessionContext::Options), which
// it only reads: what a run finds out goes into the session's RunFindings.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct ProgressRecord;
namespace hexfile
{
struct HexImage;
}

// Receives every progress record of a session, on the session's thread.
using ProgressCallBack = std::function<void(const ProgressRecord &)>;

// Target types (the log prints these names; table index = type number).
enum TargetType : uint32_t {
    SC14428_BMC = 0,
    SC14428_EXT_FLASH_BMC = 1,
    SC14434_BMC = 2,
    SC1443X_EXT_FLASH_BMC = 3,
    SC14480_BMC = 4,
    SC14450_EXT_FLASH_BMC = 5,
    SC14441_EXT_QSPI_FLASH_BMC = 6,
    SC14452_EXT_SPI_FLASH_BMC = 7,
    SC14450_EXT_SPI_FLASH_BMC = 8,
    SC14452_EXT_FLASH_BMC = 9,
    SC14111_FLASH_BMC = 10,
    SC14MIPS_QSPI_FLASH_BMC = 11,
    DA14195QSPI_FLASH_BMC = 12,
    DA14495QSPI_FLASH_BMC = 13,
};
constexpr uint32_t kLastTargetType = 13;

// Crystal frequency indexes (TargetFreq).
enum TargetFrequency : int32_t {
    FREQ_AUTO_DETECT = -1,
    FREQ_10_368MHZ = 0,
    FREQ_20_736MHZ = 1,
    FREQ_24MHZ = 2,
    FREQ_12MHZ = 3,
    FREQ_26MHZ = 4,
};

// Erase methods (OnlyProgramInUseRegions).
enum EraseMethod : uint32_t {
    CHIP_ERASE_METHOD = 0,
    SECTOR_ERASE_METHOD = 1,
    PATCH_ERASE_METHOD = 2,
    SKIP_ERASE_METHOD = 3,
};

// Reset modes: bits 0-1 of OptionalConfig.ResetMode; bit 2 asks for a verify run only.
enum ResetModeValue : uint32_t {
    SW_RESET_MODE = 0,
    POWER_OFF_RESET_MODE = 1,
    JUMP2START_ADDR_MODE = 2,
    DO_NOT_RESET_MODE = 3,
};
constexpr uint32_t kResetModeMask = 0x3;
constexpr uint32_t kVerifyOnlyBit = 0x4;

// MailLogSetup bits.
constexpr uint32_t kLogOn = 0x1;
constexpr uint32_t kDontLogLargeData = 0x4;

// Patch code operations.
enum PatchCodeOperation : uint32_t {
    WR16 = 0,
    RD16 = 1,
    WR32 = 2,
    RD32 = 3,
};

struct PatchCodeEntry {
    uint32_t Operation = WR16;
    uint32_t Address = 0;
    uint32_t Data = 0; // unused by the read operations
};

// Limits of the argument stage: longer values fail the parsing instead of being cut.
constexpr size_t kMaxCommandLineChars = 4095;
constexpr size_t kMaxOptionFileLineChars = 4095;
constexpr size_t kMaxOptionFilePathChars = 255;
constexpr size_t kMaxFileNameChars = 1023;
constexpr uint32_t kMaxComport = 254;      // COM port numbers are 1..254
constexpr size_t kMaxOptionNameChars = 29; // from the '/' to before the '='

constexpr const char *kDefaultLogFileName = "Zp4.log";
constexpr const char *kDumpFileName = "Dump.bin";

struct ProgramOptionalConfig {
    uint32_t ResetMode = SW_RESET_MODE;
};

struct ProgramOptions {
    uint32_t SessionId = 0;
    int32_t Comport = -1;    // -1: not given
    std::string ComportPath; // /C= named a device path instead of a number (POSIX); empty: none
    uint32_t Baudrate = 115200;
    std::string IntelHexFileName; // empty: none
    uint32_t HardCodedStartAddress = 0;
    uint32_t StartAddressIsHardCoded = 0;
    uint32_t OnlyProgramInUseRegions = CHIP_ERASE_METHOD;
    uint32_t DontChangeInfoBlocks = 0;
    std::string ReadBackBinFileName; // empty: no read-back
    uint32_t ReadBackStartAddress = 0;
    uint32_t ReadBackSize = 0;   // 0: the whole flash
    uint32_t ReadBackIsDump = 0; // /DUMP: the read-back takes the programmed range
    uint32_t Target = SC14428_BMC;
    int32_t TargetFreq = FREQ_AUTO_DETECT;
    ProgressCallBack ProgressCallBackFunc; // empty: no callback
    std::string LogFileName = kDefaultLogFileName;
    uint32_t MailLogSetup = 0;
    uint32_t ScreenLogOn = 0;
    uint32_t DebugRawDataLogOn = 0;
    ProgramOptionalConfig OptionalConfig;
    uint32_t FlashMemoryIsRAM = 0;
    std::vector<PatchCodeEntry> PatchCode; // in order of entry
    // 1: the session downloads without the boot lock, side by side with other sessions.
    uint32_t ParallelBoot = 0;
    // The HEX image, loaded once for several sessions and shared read-only; null: the session
    // loads IntelHexFileName itself.
    std::shared_ptr<const hexfile::HexImage> SharedImage;
    // Lines of the argument stage for the session log ("/I=FW.HEX: using fw.hex").
    std::vector<std::string> ArgumentNotes;

    uint32_t PatchCodeCount() const { return static_cast<uint32_t>(PatchCode.size()); }
};

// Name of a frequency index as the log prints it ("## UNKNOWN !! ##" for others).
const char *TargetFreqName(int32_t freq);

// Name of an erase method with its leading blank and parentheses, as the log header prints it.
const char *EraseMethodName(uint32_t method);

// Name of the reset mode in bits 0-1, with its trailing blank, as the log header prints it.
const char *ResetModeName(uint32_t resetMode);
