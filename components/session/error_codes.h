#pragma once
// Error codes of a ZP4 session (0 success, 1..48) and the exit codes of the argument stage.
// A session's error code becomes the process exit code.

#include <string>

enum Zp4Error : int {
    ZP4_SUCCESS = 0,
    ZP4_ERR_COMMUNICATION_FAILED = 1,
    ZP4_ERR_NO_ACKNOWLEDGE = 2,
    ZP4_ERR_OPEN_PORT = 3,
    ZP4_ERR_WRITE_PORT = 4,
    ZP4_ERR_CHANGE_BAUDRATE = 5,
    ZP4_ERR_PORT_ACCESS = 6,
    ZP4_ERR_PORT_ALREADY_OPEN = 7,
    ZP4_ERR_REWRITE_LOG = 8,
    ZP4_ERR_UNSUPPORTED_TARGET = 9,
    ZP4_ERR_DOWNLOAD_NO_ACK = 10,
    ZP4_ERR_DOWNLOAD_WRONG_ACK = 11,
    ZP4_ERR_DOWNLOAD_NO_CHK = 12,
    ZP4_ERR_DOWNLOAD_WRONG_CHK = 13,
    ZP4_ERR_DOWNLOAD_NO_STX = 14,
    ZP4_ERR_NO_BOOT_MODE = 15,
    ZP4_ERR_TEMP_FILE_CREATE = 16,
    ZP4_ERR_OPEN_HEX_FILE = 17,
    ZP4_ERR_HEX_CHECKSUM = 18,
    ZP4_ERR_HEX_BUFFER_OVERFLOW = 19,
    ZP4_ERR_HEX_UNSUPPORTED_RECORD = 20,
    ZP4_ERR_HEX_UNKNOWN_RECORD = 21,
    ZP4_ERR_HEX_SYNTAX = 22,
    ZP4_ERR_TEMP_FILE_ACCESS = 23,
    ZP4_ERR_HEX_BUFFER_OVERFLOW2 = 24,
    ZP4_ERR_ALLOC_IMAGE = 25,
    ZP4_ERR_ALLOC_INUSE = 26,
    ZP4_ERR_READ_HEX_FILE = 27,
    ZP4_ERR_READ_HEX_FILE_SIZE = 28,
    ZP4_ERR_CFI_QUERY = 29,
    ZP4_ERR_FLASH_START_OUT_OF_RANGE = 30,
    ZP4_ERR_CFI_BLOCKSIZE_ZERO = 31,
    ZP4_ERR_ALLOC_SECTOR_INFO = 32,
    ZP4_ERR_UNSUPPORTED_FLASH = 33,
    ZP4_ERR_CRC32_DATA = 34,
    ZP4_ERR_FLASH_CTRL_TIMEOUT = 35,
    ZP4_ERR_CREATE_READ_BACK_FILE = 36,
    ZP4_ERR_UNKNOWN_EXT_FLASH = 37,
    ZP4_ERR_CREATE_THREAD = 38,
    ZP4_ERR_THREAD_STARTUP = 39,
    ZP4_ERR_OPTION_MUTEX_TIMEOUT = 40,
    ZP4_ERR_ALLOC_MEMORY = 41,
    ZP4_ERR_UNSUPPORTED_FREQUENCY = 42,
    ZP4_ERR_UNSUPPORTED_TARGET_FREQUENCY = 43,
    ZP4_ERR_UNSUPPORTED_RESET = 44,
    ZP4_ERR_PRELOADER_FAILED = 45,
    ZP4_ERR_PRELOADER_CRC = 46,
    ZP4_ERR_PATCH_ERASE_NOT_SUPPORTED = 47,
    ZP4_ERR_TARGET_NOT_SUPPORTED = 48,
};
constexpr int kLastErrorCode = 48;

// Exit codes of the argument stage and the console steps. A POSIX exit status keeps only
// 8 bits, so the shell sees them as 232..238 (code mod 256); console and log print them whole.
enum Zp4ExitCode : int {
    ZP4_EXIT_NO_ARGUMENTS = 1000,
    ZP4_EXIT_ARGUMENT_ERROR = 1001,
    ZP4_EXIT_NO_COMPORT = 1002,
    ZP4_EXIT_NO_INPUT_FILE = 1003,
    ZP4_EXIT_RTS_OPEN_FAILED = 1004,
    ZP4_EXIT_BUSMON_OPEN_FAILED = 1005,
    ZP4_EXIT_TERMINATED_BY_USER = 1006,
};

// The fixed text of a code: a session's error code ("0003  Not able to open serial
// communication port") or an exit code of the program as the help lists it ("1006
// Terminated by user": a session the operator stopped ends with it). Every place that shows a
// code as text takes it from here. Other codes give "UNKNOWN ERROR CODE %d".
std::string ErrorCodeText(int code);
