/*
 * Maps option values to the names the log header shows. The returned pointers are string literals,
 * so callers must not free them, and a value outside the known ones gets a fallback text instead
 * of a null pointer.
 */
#include "program_options.h"

const char *TargetFreqName(int32_t freq)
{
    switch (freq) {
    case FREQ_10_368MHZ:
        return "FREQ_10_368MHZ";
    case FREQ_20_736MHZ:
        return "FREQ_20_736MHZ";
    case FREQ_24MHZ:
        return "FREQ_24MHZ";
    case FREQ_12MHZ:
        return "FREQ_12MHZ";
    case FREQ_26MHZ:
        return "FREQ_26MHZ";
    case FREQ_AUTO_DETECT:
        return "FREQ_AUTO_DETECT";
    default:
        return "## UNKNOWN !! ##";
    }
}

const char *EraseMethodName(uint32_t method)
{
    switch (method) {
    case CHIP_ERASE_METHOD:
        return " (CHIP_ERASE_METHOD)";
    case SECTOR_ERASE_METHOD:
        return " (SECTOR_ERASE_METHOD)";
    case PATCH_ERASE_METHOD:
        return " (PATCH_ERASE_METHOD)";
    case SKIP_ERASE_METHOD:
        return " (SKIP_ERASE_METHOD)";
    default:
        return " (## Unknown method ##)";
    }
}

const char *ResetModeName(uint32_t resetMode)
{
    // The mask drops the verify-only bit: 5 (0x4 | 1) still gives POWER_OFF_RESET_MODE. Of the two
    // bits left, only 3 reaches the default.
    switch (resetMode & kResetModeMask) {
    case SW_RESET_MODE:
        return "(SW_RESET_MODE) ";
    case POWER_OFF_RESET_MODE:
        return "(POWER_OFF_RESET_MODE) ";
    case JUMP2START_ADDR_MODE:
        return "(JUMP2START_ADDR_MODE) ";
    default:
        return "(DO_NOT_RESET_MODE) ";
    }
}
