#pragma once
// The target code images ZP4 sends, chosen by target type and frequency index. They are
// target firmware: built in from components/boot/images/ (or the folder the build option
// ZP4_TARGET_CODE_DIR names), and a folder at run time may hold other blocks under the same
// file names ($ZP4_TARGET_CODE_DIR, else targetcode/ beside the program), which then take
// their place. The program only sends them.
//
// The blocks the repository holds are placeholders of the right lengths (see images/):
// they start with kPlaceholderMark, so a real block is told apart by its content.

#include <cstddef>
#include <cstdint>
#include <string>

// The first bytes of every placeholder block.
extern const char kPlaceholderMark[];

// The environment variable that names the folder of blocks at run time, and the one that
// lets a placeholder go to a port that is not a pty (the tests of ZP4.exe under wine).
extern const char kTargetCodeDirVariable[];
extern const char kAllowPlaceholderVariable[];

struct TargetImage {
    const uint8_t *Data = nullptr;
    size_t Length = 0;
    const char *Name = nullptr; // the file name without ".bin"
    bool Placeholder = false;
    std::string Source;  // the file the block was read from; empty: built in
    std::string Refused; // why the folder's file is not used (its path, both lengths); empty: usable
};

// The block the boot ROM takes; nullptr when the type has none at this frequency.
const TargetImage *FirstStageImage(uint32_t target, int32_t freq);

// The flash loader the preloader takes; nullptr for types without a preloader.
const TargetImage *SecondStageImage(uint32_t target);

// True when the bytes are a placeholder block.
bool IsPlaceholderImage(const uint8_t *data, size_t length);

// The folder real images go into at run time: $ZP4_TARGET_CODE_DIR, else targetcode/ beside
// the program.
std::string TargetCodeFolder();

// One line on the images in use, for the banner, the version line and the log header:
// "real", "real (13 from /opt/zp4/targetcode)", "placeholders, not for real chips: put the
// real images into ...", "2 real, 11 placeholders: ..." and a note of any file refused.
// Without advice it leaves out where real images go.
std::string TargetCodeSummary(bool advice = true);

// True when placeholders may go to any port (kAllowPlaceholderVariable is set to 1).
bool PlaceholderTargetCodeAllowed();
