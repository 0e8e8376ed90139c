#pragma once
// Intel HEX loader of ZP4: turns a HEX file into one contiguous image from the lowest to the
// highest address the file fills, 0xFF in the gaps, with a bit map of the bytes the file gave.
//
// The record reader takes bytes (a whole buffer or a stream of chunks) and knows nothing of
// files; LoadHexImage is the thin wrapper that streams a file through it in blocks, so memory
// stays at the image and its map however large the file is.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace hexfile
{

// Error codes of the session's error table. The reader's own causes (17 to 24) stay inside;
// a caller of LoadHexImage sees 25 to 28.
constexpr int kHexErrOpen = 17;          // "Opening Intel-hex input file failed"
constexpr int kHexErrChecksum = 18;      // "Intel-hex file record checksum error detected"
constexpr int kHexErrOverflow = 19;      // "Buffer overflow reading Intel-hex file"
constexpr int kHexErrUnknownRecord = 21; // "Unknown record in Intel-hex file"
constexpr int kHexErrSyntax = 22;        // "Syntax error in Intel-hex file"
constexpr int kHexErrLoadOverflow = 24;  // "Buffer overflow reading Intel-hex file" (load pass)
constexpr int kHexErrAllocData = 25;     // "Allocating buffer for binary data failed"
constexpr int kHexErrAllocInUse = 26;    // "Allocating buffer for binary inuse array failed"
constexpr int kHexErrLoad = 27;          // "Reading Intel-hex file error"
constexpr int kHexErrScan = 28;          // "Reading Intel-hex file size error"

// A token holds at most this many characters (a record with 255 data bytes has 521).
constexpr size_t kMaxTokenChars = 1023;
// Largest image the loader accepts. Without a bound a file with one byte at 0 and one at
// 0xFFFFFFFF would ask for 4 GiB; no flash these chips drive comes near this size.
constexpr uint64_t kMaxImageBytes = 64ull * 1024 * 1024;
// The engine reads whole 16-bit words; these spare 0xFF bytes cover an odd size.
constexpr uint32_t kImageSpareBytes = 3;

// Receives the data records in file order.
class HexRecordSink
{
  public:
    virtual ~HexRecordSink() = default;
    // count >= 1 bytes for absolute addresses address .. address + count - 1 (64-bit so that
    // a record at the top of the 4 GiB space cannot wrap). Returns 0 or an error code.
    virtual int OnData(uint64_t address, const uint8_t *bytes, size_t count) = 0;
};

// Splits bytes into white-space separated tokens and applies each record. Feed the input in
// chunks of any size, then call Finish once. After the end-of-file record, or after the first
// error, further input is ignored and the same result is returned.
class HexRecordReader
{
  public:
    explicit HexRecordReader(HexRecordSink &sink);
    int Feed(const uint8_t *data, size_t len);
    // End of input: a token still pending (the file's last, with no white space after it) is
    // applied. Returns 0 or the first error.
    int Finish();
    bool SawEndRecord() const { return ended_; }
    // What the first error was, with the line of its record: "line 5000: checksum 0x62,
    // expected 0x6E". Empty while there is none.
    std::string ErrorText() const;

  private:
    int ApplyToken(const uint8_t *tok, size_t len);
    int Fail(int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

    HexRecordSink &sink_;
    uint64_t base_ = 0;
    bool ended_ = false;
    int error_ = 0;
    size_t line_ = 1;      // line of the input position (line feeds seen + 1)
    size_t tokenLine_ = 1; // line the token being applied began on
    std::string detail_;
    size_t pending_len_ = 0; // token cut by a chunk boundary
    uint8_t pending_[kMaxTokenChars];
};

struct HexImage {
    uint32_t StartAddress = 0;        // lowest address of any data byte
    uint32_t Size = 0;                // highest address + 1 - StartAddress
    std::unique_ptr<uint8_t[]> Data;  // Size + 3 bytes, 0xFF where no record gave data
    std::unique_ptr<uint8_t[]> InUse; // (Size + 3) / 8 + 1 bytes, bit i%8 of byte i/8
    size_t InUseBytes() const { return (static_cast<size_t>(Size) + kImageSpareBytes) / 8 + 1; }
    bool IsInUse(size_t i) const { return (InUse[i / 8] >> (i % 8)) & 1u; }
};

// One pass over the input: feeds all of it to the reader and finishes it. Returns 0, the
// reader's error, or kHexErrOpen when the input cannot be read.
using HexPass = std::function<int(HexRecordReader &)>;

// Both passes (scan, then load) over the same input. Returns 0 with the image filled, or
// 25 to 28; *cause, when given, receives the reader's finer code behind a 27 or 28.
// *detail, when given, receives what went wrong and where ("line 12: ...").
int BuildHexImage(const HexPass &pass, HexImage &image, int *cause = nullptr, std::string *detail = nullptr);

// The image of a HEX text held in memory.
int LoadHexImageFromBytes(const uint8_t *data, size_t len, HexImage &image, int *cause = nullptr,
                          std::string *detail = nullptr);

// The image of a HEX file, streamed in blocks in each pass.
int LoadHexImage(const std::string &path, HexImage &image, int *cause = nullptr,
                 std::string *detail = nullptr);

} // namespace hexfile
