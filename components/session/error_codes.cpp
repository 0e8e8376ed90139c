/*
 * Turns a numeric result code into the fixed line of text shown for it. Two constant tables hold
 * the texts, one for session errors counted from 0 and one for exit codes counted from 1000, and
 * the lookup picks the table by range. A code outside both ranges still gets a text, built around
 * its number. Nothing here changes after start-up, so calls need no order and share no mutable
 * state.
 */
#include "error_codes.h"

#include <cstdio>

namespace
{

// The position is the code: entry 34 must be the text that starts with "0034", as nothing compares
// the two. A new code needs its text at the matching place and a higher kLastErrorCode. Too many
// texts fail to compile, but too few leave null pointers at the end, which must not be turned into
// a std::string.
const char *const kErrorTexts[kLastErrorCode + 1] = {
    "0000  Success",
    "0001  Communication with target failed",
    "0002  No acknowledge received from target",
    "0003  Not able to open serial communication port",
    "0004  Writing data to serial port failed",
    "0005  Attempt to change baud rate failed",
    "0006  Access to serial communnication port fail",
    "0007  Serial communnication port already open",
    "0008  Attempt to rewrite log file failed",
    "0009  The choice og BMC type is unsupported",
    "0010  Downloading Flashloader code in target failed - No ACK received!",
    "0011  Downloading Flashloader code in target failed - Wrong ACK char received!",
    "0012  Downloading Flashloader code in target failed - No Chk char received",
    "0013  Downloading Flashloader code in target failed - Wrong chk char received",
    "0014  Downloading Flashloader code in target failed - No STX received!",
    "0015  No boot mode detected - No STX char received",
    "0016  Creating temporary binary file error",
    "0017  Opening Intel-hex input file failed",
    "0018  Intel-hex file record checksum error detected",
    "0019  Buffer overflow reading Intel-hex file",
    "0020  Unsupported record in Intel-hex file",
    "0021  Unknown record in Intel-hex file",
    "0022  Syntax error in Intel-hex file",
    "0023  Access to temporary binary file failed",
    "0024  Buffer overflow reading Intel-hex file",
    "0025  Allocating buffer for binary data failed",
    "0026  Allocating buffer for binary inuse array failed",
    "0027  Reading Intel-hex file error",
    "0028  Reading Intel-hex file size error",
    "0029  CFI query identification string error - Reading flash CFI failed",
    "0030  Flash start address, out of range (not inside flash area)",
    "0031  CFI blocksize = 0 ",
    "0032  Allocate Sector info record error",
    "0033  Unsupported flash type",
    "0034  CRC32 Data error",
    "0035  Waiting for bit change in Flash control register timeout",
    "0036  Creating binary file for read back data failed",
    "0037  Unknown external flash type",
    "0038  Unable to create thread",
    "0039  Error during thread startup",
    "0040  ProgramOptionMutex timeout",
    "0041  Allocation of memory error",
    "0042  Unsupport frequency",
    "0043  Unsupport target frequency combination",
    "0044  Unsupport target reset command",
    "0045  Downloading Flashloader code in target failed - Preloader failed!",
    "0046  Downloading Flashloader code in target failed - Preloader crc error!",
    "0047  PATCH_ERASE_METHOD not supported for this flash type (not uniform sector size)",
    "0048  This type is not unsupported anymore",
};

// The exit codes of the argument stage, as the help text lists them; a session stopped by
// the operator ends with the last one.
const char *const kExitTexts[ZP4_EXIT_TERMINATED_BY_USER - ZP4_EXIT_NO_ARGUMENTS + 1] = {
    "1000  No arguments",
    "1001  Error in arguments",
    "1002  COM port undefined /C=??",
    "1003  Input file missing /I=??",
    "1004  Can't open serial COM port",
    "1005  Can't open serial COM port",
    "1006  Terminated by user",
};

} // namespace

// Takes any int and returns a string the caller owns.
std::string ErrorCodeText(int code)
{
    // Both bounds are tested before indexing, so -1 and 49 fall through to the checks below.
    if (code >= 0 && code <= kLastErrorCode)
        return kErrorTexts[code];
    // Subtracting the first exit code gives the index: 1003 reads entry 3, the missing input file.
    // Codes 49 to 999 and those from 1007 up match neither range.
    if (code >= ZP4_EXIT_NO_ARGUMENTS && code <= ZP4_EXIT_TERMINATED_BY_USER)
        return kExitTexts[code - ZP4_EXIT_NO_ARGUMENTS];
    char text[48];
    // The longest result, for -2147483648, is 30 characters plus the terminator, so it fits uncut.
    std::snprintf(text, sizeof text, "UNKNOWN ERROR CODE %d", code);
    return text;
}
