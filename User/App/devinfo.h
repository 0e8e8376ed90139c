#pragma once
// The device record of a headset the probe found, as the probe makes it and the card
// manager opens a card for it.

#include <QString>

#include <cstdint>

#pragma pack(push, 1)
// The 129-byte device record; bytes 64 to 127 are the identify answer's first 64 bytes.
struct DevInfo {
    char port_name[64];
    char dev_type[16];
    char mcu_ver[16];
    char hd_ver[16];
    char zek_ver[16];
    uint8_t dev_type_code;
};
#pragma pack(pop)
static_assert(sizeof(DevInfo) == 129, "DevInfo is a packed 129-byte record");

// A 16-byte (or 64-byte) text field up to its first zero byte; never reads past the field.
QString dev_info_text(const char *field, int size);
