/*
 * Answers what is known of a target type from one constant table whose index is the type number.
 * TargetTypeFacts checks the range and hands out a pointer into the table; the name and boot rate
 * lookups go through it and give their own fallback for a number past the end. Rows are filled by
 * position, so they must follow both the type numbers and the field order of TargetTypeRow.
 */
#include "target_types.h"

namespace
{

// Every entry is nullptr, so a retired type has no first-stage block at any crystal.
constexpr std::array<const char *, kFrequencyCount> kNoBlock = {};

// Flash starts: the SC14480's internal flash (its info block), and where each QSPI flash
// loader maps its flash (the OffsetAddr of its WRITE_CONFIG_REQ).
constexpr uint32_t kSc14480FlashStart = 0x000F0000;
constexpr uint32_t kSc14441QspiStart = 0x000F0000;
constexpr uint32_t kMipsQspiStart = 0xBE000000;
constexpr uint32_t kDa14xQspiStart = 0x60000000;
// All zeros, so the preloader starts at the boot ROM's rate: 9600 for type 12, whatever the
// frequency index.
constexpr std::array<uint32_t, kFrequencyCount> kAtBootRate = {};

// For types whose first-stage block does not depend on the crystal. List one entry per frequency
// index: a missing one would become nullptr, which means no block.
constexpr std::array<const char *, kFrequencyCount> AtEveryFrequency(const char *block)
{
    return {block, block, block, block, block};
}

// Holds the place of a type number, so that later types keep their index and the name can still be
// looked up.
constexpr TargetTypeRow Retired(const char *name)
{
    return {name,
            true,
            kBootBaseBaud,
            kNoBlock,
            nullptr,
            kAtBootRate,
            TargetMemory::None,
            ResetRule::None,
            kNoFixedFlashStart};
}

// Indexed by type number.
constexpr TargetTypeRow kRows[kLastTargetType + 1] = {
    Retired("SC14428_BMC"),
    Retired("SC14428_EXT_FLASH_BMC"),
    Retired("SC14434_BMC"),
    Retired("SC1443X_EXT_FLASH_BMC"),
    {"SC14480_BMC",
     false,
     kBootBaseBaud,
     {"t04_SC14480_BMC_stage1_freq0", "t04_SC14480_BMC_stage1_freq1", nullptr, nullptr, nullptr},
     "t04_SC14480_BMC_stage2",
     {kBootBaseBaud, kBootBaseBaud, kBootBaseBaud, kBootBaseBaud, kBootBaseBaud},
     TargetMemory::Internal,
     ResetRule::PowerBit0,
     kSc14480FlashStart},
    {"SC14450_EXT_FLASH_BMC", false, kBootBaseBaud, AtEveryFrequency("t05_SC14450_EXT_FLASH_BMC_stage1"),
     nullptr, kAtBootRate, TargetMemory::Parallel, ResetRule::PowerBit0, kNoFixedFlashStart},
    {"SC14441_EXT_QSPI_FLASH_BMC",
     false,
     kBootBaseBaud,
     {"t06_SC14441_EXT_QSPI_FLASH_BMC_stage1_freq0_freq3",
      "t06_SC14441_EXT_QSPI_FLASH_BMC_stage1_freq1_freq2",
      "t06_SC14441_EXT_QSPI_FLASH_BMC_stage1_freq1_freq2",
      "t06_SC14441_EXT_QSPI_FLASH_BMC_stage1_freq0_freq3", nullptr},
     "t06_SC14441_EXT_QSPI_FLASH_BMC_stage2",
     {0, kBootBaseBaud, kScaled9600At12MHzBaud, kScaled9600At12MHzBaud, 0},
     TargetMemory::Qspi,
     ResetRule::PowerBits01,
     kSc14441QspiStart},
    Retired("SC14452_EXT_SPI_FLASH_BMC"),
    Retired("SC14450_EXT_SPI_FLASH_BMC"),
    {"SC14452_EXT_FLASH_BMC", false, kBootBaseBaud, AtEveryFrequency("t09_SC14452_EXT_FLASH_BMC_stage1"),
     nullptr, kAtBootRate, TargetMemory::Parallel, ResetRule::PowerBit0, kNoFixedFlashStart},
    Retired("SC14111_FLASH_BMC"),
    {"SC14MIPS_QSPI_FLASH_BMC", false, kMipsBootBaseBaud,
     AtEveryFrequency("t11_SC14MIPS_QSPI_FLASH_BMC_stage1"), nullptr, kAtBootRate, TargetMemory::Qspi,
     ResetRule::None, kMipsQspiStart},
    {"DA14195QSPI_FLASH_BMC", false, kBootBaseBaud, AtEveryFrequency("t12_DA14195QSPI_FLASH_BMC_stage1"),
     "t12_DA14195QSPI_FLASH_BMC_stage2", kAtBootRate, TargetMemory::Qspi, ResetRule::None, kDa14xQspiStart},
    {"DA14495QSPI_FLASH_BMC", false, kBootBaseBaud, AtEveryFrequency("t13_DA14495QSPI_FLASH_BMC_stage1"),
     "t13_DA14495QSPI_FLASH_BMC_stage2", kAtBootRate, TargetMemory::Qspi, ResetRule::None, kDa14xQspiStart},
};

} // namespace

const TargetTypeRow *TargetTypeFacts(uint32_t target)
{
    // The table has kLastTargetType + 1 rows, so the last type is still in range.
    return target <= kLastTargetType ? &kRows[target] : nullptr;
}

const char *TargetTypeName(uint32_t target)
{
    const TargetTypeRow *row = TargetTypeFacts(target);
    return row != nullptr ? row->Name : nullptr;
}

// Retired types also answer 9600, so the rate does not tell whether a type is supported; type 11
// gives 115200.
uint32_t BootBaseBaud(uint32_t target)
{
    const TargetTypeRow *row = TargetTypeFacts(target);
    return row != nullptr ? row->BootBaseBaud : kBootBaseBaud;
}
