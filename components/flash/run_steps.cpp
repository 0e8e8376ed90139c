/*
 * Holds the steps of a session around programming: getting the HEX image, verifying it against the
 * target, reading target memory back to a file and resetting the target. They share the
 * SessionContext, whose options say what is wanted and whose findings carry the image, its address
 * and sizes from one step to the next. ReadBack settles its range first, then streams the memory
 * into a ReadBackFile and commits it only after the target's CRC agrees. ResetTarget jumps to the
 * image start recorded in the findings or writes a reset register.
 */
#include "run_steps.h"

#include "checksum.h"
#include "error_codes.h"
#include "flash_info.h"
#include "hexfile.h"
#include "pcmails.h"
#include "platform_file.h"
#include "program_image.h"
#include "session_report.h"
#include "target_types.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace
{

// Reset registers of the BMC chips.
constexpr uint32_t kSwResetReg = 0xFF5004;
constexpr uint16_t kSwResetValue = 0x0080;
constexpr uint32_t kPowerOffReg = 0xFF4812;
constexpr uint32_t kResetProbeRegs[] = {0xFF5004, 0xFF540C, 0xFF4800};

// The read-back file. A regular file (the one a link points to, for a link) is written
// beside itself and takes its place only when committed; otherwise the new file is removed
// and the old one stays as it was. A FIFO, a device or standard output is written straight
// through, as the bytes come.
class ReadBackFile
{
  public:
    ReadBackFile() = default;
    // A copy would close the same FILE and remove the same temporary file a second time.
    ReadBackFile(const ReadBackFile &) = delete;
    ReadBackFile &operator=(const ReadBackFile &) = delete;
    ~ReadBackFile()
    {
        // The file is closed before it is removed, as some systems refuse to delete an open file.
        // In stream mode temp_ stays empty, so nothing is removed.
        if (file_ != nullptr)
            std::fclose(file_);
        if (!committed_ && !temp_.empty())
            std::remove(temp_.c_str());
    }
    // False with the reason in *why when there is a reason to give.
    bool Open(const std::string &path, std::string *why)
    {
        const OutputTarget target = ResolveOutputTarget(path);
        *why = target.Refused;
        if (!target.Refused.empty())
            return false;
        stream_ = target.Stream;
        target_ = target.ReplacePath;
        file_ = stream_ ? OpenOutputStream(path) : CreateFileBeside(target_, temp_);
        return file_ != nullptr;
    }
    bool Write(const uint8_t *bytes, size_t length) { return std::fwrite(bytes, 1, length, file_) == length; }
    // Must be the last call on the file. file_ is cleared on both paths so that the destructor
    // does not close it again, and a failed commit leaves committed_ false, which makes the
    // destructor remove the temporary file.
    bool Commit()
    {
        if (stream_) {
            // The error flag has to be read before fclose ends the stream. In the next line fclose
            // stands first in the condition, so the stream is closed even when the flush failed.
            const bool written = std::fflush(file_) == 0 && !std::ferror(file_);
            committed_ = std::fclose(file_) == 0 && written;
            file_ = nullptr;
            return committed_;
        }
        const bool closed = CloseFileDurably(file_);
        file_ = nullptr;
        // The old file is replaced only once the new one is closed without error.
        committed_ = closed && ReplaceFileAtomically(temp_, target_);
        return committed_;
    }

  private:
    std::string target_;
    std::string temp_;
    std::FILE *file_ = nullptr;
    bool stream_ = false;
    bool committed_ = false;
};

// Reports why a read-back of size 0 has no size and returns the code for it.
int NoWholeFlashSize(SessionContext &s, int code, const char *cause)
{
    ReportText(s, "### Read-back size 0: %s, so the whole flash has no known size ###", cause);
    return code;
}

// The size of the whole flash from start for a read-back when neither the flash loader nor the
// run told it. A parallel flash is queried now unless the programming step already did. What
// is found goes into the run's findings.
int WholeFlashSize(SessionContext &s, FlashInfo &info, uint32_t start, uint32_t &size)
{
    const ProgramOptions &o = s.Options;
    const TargetTypeRow *type = TargetTypeFacts(o.Target);
    // An unknown target type is treated like one without memory and ends in the default case.
    switch (type != nullptr ? type->Memory : TargetMemory::None) {
    case TargetMemory::Internal: {
        const int rc = ReadSc14480FlashSize(s, size);
        if (rc != ZP4_SUCCESS)
            return rc;
        if (size == 0)
            return NoWholeFlashSize(s, ZP4_ERR_UNSUPPORTED_FLASH, "MEM_SIZE_ID names no internal flash");
        s.Found.FlashSize = size;
        return ZP4_SUCCESS;
    }
    case TargetMemory::Parallel:
        if (o.FlashMemoryIsRAM)
            return NoWholeFlashSize(s, ZP4_ERR_UNSUPPORTED_FLASH, "RAM has no size");
        // kFlashKindNone means no query has filled info yet. The size passed on is 0 because it is
        // what is being looked for, and the empty image stands in since no HEX data is involved.
        if (info.Kind == kFlashKindNone) {
            int rc = IdentifyAndConfigure(s, start, 0);
            if (rc == ZP4_SUCCESS)
                rc = ReadFlashInfo(s, start, hexfile::HexImage(), info);
            if (rc != ZP4_SUCCESS)
                return rc;
        }
        if (info.Kind != kFlashKindCfi)
            return NoWholeFlashSize(s, ZP4_ERR_UNKNOWN_EXT_FLASH, "the parallel flash gave no CFI answer");
        size = info.FlashSize;
        return ZP4_SUCCESS;
    default:
        return NoWholeFlashSize(s, ZP4_ERR_UNSUPPORTED_FLASH, "the flash loader did not tell the flash size");
    }
}

} // namespace

// Settles start and size without talking to the target. An explicit size is used as given unless a
// dump is asked for; a size of 0 is filled from loaderSize, then from found.FlashSize. If it is
// still 0, ReadBack goes on to WholeFlashSize. With a loaderSize of 0x80000 and no size given, the
// range is 0x80000 bytes from the given start.
ReadBackRange ChooseReadBackRange(const ProgramOptions &o, const RunFindings &found, uint32_t loaderSize)
{
    ReadBackRange range;
    range.Start = o.ReadBackStartAddress;
    range.Size = o.ReadBackSize;
    const bool programmed = !o.IntelHexFileName.empty() && found.HexFileSize != 0;
    // The programmed image's range serves a dump, and also a size of 0 when the loader told no
    // size.
    if (o.ReadBackIsDump || (range.Size == 0 && loaderSize == 0 && programmed)) {
        if (programmed) {
            range.Start = found.HexFileStartAddress;
            range.Size = found.HexFileSize;
            range.Programmed = true;
            return range;
        }
        const TargetTypeRow *type = TargetTypeFacts(o.Target);
        if (type == nullptr || type->FlashStart == kNoFixedFlashStart) {
            range.NoFixedStart = true;
            return range;
        }
        range.Start = type->FlashStart;
        // A dump drops the size from the options, so the lines below look for that of the whole
        // flash.
        range.Size = 0;
    }
    if (range.Size == 0)
        range.Size = loaderSize;
    if (range.Size == 0)
        range.Size = found.FlashSize;
    return range;
}

// image only borrows: it points into the session's shared image or at own. The caller must keep
// own alive, and the session's pointer unchanged, for as long as it uses image. The file is loaded
// only when neither shared image is set.
int SessionImage(SessionContext &s, hexfile::HexImage &own, const hexfile::HexImage *&image)
{
    if (const std::shared_ptr<const hexfile::HexImage> &read =
            s.Found.Image ? s.Found.Image : s.Options.SharedImage) {
        image = read.get();
        return ZP4_SUCCESS;
    }
    image = &own;
    return hexfile::LoadHexImage(s.Options.IntelHexFileName, own);
}

int VerifyImage(SessionContext &s)
{
    hexfile::HexImage own;
    const hexfile::HexImage *loaded = nullptr;
    int rc = SessionImage(s, own, loaded);
    if (rc != ZP4_SUCCESS)
        return rc;
    const hexfile::HexImage &image = *loaded;
    rc = IdentifyAndConfigure(s, image.StartAddress, image.Size);
    if (rc != ZP4_SUCCESS)
        return rc;
    ReportEvent(s, BEGIN_CALC_CRC32_PROGRESS_EVENT);
    int result = ZP4_SUCCESS;
    size_t pos = 0;
    uint32_t offset = 0, length = 0;
    // Each run is compared byte for byte as the HEX file gives it, so gaps don't matter here,
    // whereas ProgramImage checks whole sectors. A mismatch is reported and the loop goes on to
    // list the others; a failed mail call ends the step.
    while (NextInUseRun(image, pos, offset, length)) {
        const uint32_t address = image.StartAddress + offset;
        const uint32_t local = checksum::crc32(image.Data.get() + offset, length);
        uint32_t target = 0;
        rc = MailCalcCrc32(s, address, length, &target);
        if (rc != ZP4_SUCCESS)
            return rc;
        if (local != target) {
            ReportText(s, "Address=%08lX Length=%08lX : %08lX != %08lX", static_cast<unsigned long>(address),
                       static_cast<unsigned long>(length), static_cast<unsigned long>(local),
                       static_cast<unsigned long>(target));
            result = ZP4_ERR_CRC32_DATA;
        }
    }
    ReportEvent(s, END_CALC_CRC32_PROGRESS_EVENT);
    ReportText(s, result == ZP4_SUCCESS ? "VERIFICATION OK" : "## VERIFICATION NOT OK ##");
    return result;
}

int ReadBack(SessionContext &s, FlashInfo &info, uint32_t totalSize)
{
    const ProgramOptions &o = s.Options;
    // Opened before any request to the target, so a path that can't be written fails early. Each
    // return before Commit leaves the cleanup to the destructor.
    ReadBackFile file;
    std::string why;
    if (!file.Open(o.ReadBackBinFileName, &why)) {
        if (!why.empty())
            s.ErrorDetail.push_back(o.ReadBackBinFileName + ": " + why);
        return ZP4_ERR_CREATE_READ_BACK_FILE;
    }
    ReadBackRange range = ChooseReadBackRange(o, s.Found, totalSize);
    int rc = ZP4_SUCCESS;
    if (range.NoFixedStart) {
        ReportText(s, "### Dump: without a HEX file only a flash at a fixed address can be dumped, and "
                      "this type's is not: give /READ=(file,start,0) ###");
        rc = ZP4_ERR_UNSUPPORTED_FLASH;
    } else if (range.Size == 0) {
        rc = WholeFlashSize(s, info, range.Start, range.Size);
    }
    // WholeFlashSize may have configured with size 0 already; this call passes the real range. A
    // range taken from the programmed image goes without it.
    if (rc == ZP4_SUCCESS && !range.Programmed)
        rc = IdentifyAndConfigure(s, range.Start, range.Size);
    if (rc == ZP4_SUCCESS)
        rc = RunPatchCode(s);
    if (rc != ZP4_SUCCESS)
        return rc;
    ReportEvent(s, BEGIN_READ_BACK_PROGRSS_EVENT);
    const uint32_t start = range.Start;
    // With 64 bits a range may end at the top of the address space: 0xFFFFF000 + 0x1000 gives
    // 0x100000000, not 0, which would stop the loop before its first pass.
    const uint64_t end = static_cast<uint64_t>(start) + range.Size;
    uint16_t words[kReadBackChunkWords];
    uint8_t bytes[2 * kReadBackChunkWords];
    uint32_t crc = checksum::kCrc32Init;
    for (uint64_t a = start; a < end; a += sizeof bytes) {
        rc = MailReadMem16(s, static_cast<uint32_t>(a), kReadBackChunkWords, words);
        if (rc != ZP4_SUCCESS)
            return rc;
        ReportProgress(s, READ_BACK_PROGRSS_EVENT, start, range.Size, static_cast<uint32_t>(a));
        for (uint16_t i = 0; i < kReadBackChunkWords; ++i) {
            bytes[2 * i] = static_cast<uint8_t>(words[i]);
            bytes[2 * i + 1] = static_cast<uint8_t>(words[i] >> 8);
        }
        // Full chunks are read from the target even at the end, and only the bytes inside the
        // range are kept. If 10 bytes remain, 10 go into the CRC and the file.
        const size_t keep = static_cast<size_t>(std::min<uint64_t>(sizeof bytes, end - a));
        crc = checksum::crc32_update(crc, bytes, keep);
        // A short write (disk full) would leave a file that looks complete but is not.
        if (!file.Write(bytes, keep))
            return ZP4_ERR_CREATE_READ_BACK_FILE;
    }
    // Well-formed answers may still carry wrong data: the target's CRC of the range (as the
    // programming's check asks it) must match what the file got, or the file is not kept.
    crc = ~crc;
    uint32_t targetCrc = 0;
    rc = MailCalcCrc32(s, start, range.Size, &targetCrc);
    if (rc != ZP4_SUCCESS)
        return rc;
    if (targetCrc != crc) {
        ReportText(s, "### Read-back CRC error: file %08lX, target %08lX (%08lX bytes from %08lX) ###",
                   static_cast<unsigned long>(crc), static_cast<unsigned long>(targetCrc),
                   static_cast<unsigned long>(range.Size), static_cast<unsigned long>(start));
        return ZP4_ERR_CRC32_DATA;
    }
    if (!file.Commit())
        return ZP4_ERR_CREATE_READ_BACK_FILE;
    ReportProgress(s, READ_BACK_PROGRSS_EVENT, start, range.Size, static_cast<uint32_t>(end));
    ReportEvent(s, END_READ_BACK_PROGRSS_EVENT);
    return ZP4_SUCCESS;
}

// Does nothing and reports success for a type without a reset rule or when the mode asks for no
// reset. A target run from RAM is started by a jump to its image, whatever other mode is set.
int ResetTarget(SessionContext &s)
{
    const ProgramOptions &o = s.Options;
    const TargetTypeRow *type = TargetTypeFacts(o.Target);
    if (type == nullptr || type->Reset == ResetRule::None)
        return ZP4_SUCCESS;
    const uint32_t mode = o.OptionalConfig.ResetMode & kResetModeMask;
    if (mode == DO_NOT_RESET_MODE)
        return ZP4_SUCCESS;
    if (o.FlashMemoryIsRAM)
        return MailJumpToAddr(s, s.Found.HexFileStartAddress, kJumpToAddrTimeoutMs);
    // The values read are not used; a register that can't be read ends the step before a reset is
    // attempted.
    for (uint32_t reg : kResetProbeRegs) {
        uint16_t value = 0;
        const int rc = MailReadMem16(s, reg, 1, &value);
        if (rc != ZP4_SUCCESS)
            return rc;
    }
    switch (mode) {
    case SW_RESET_MODE:
        return MailWriteBmcReg(s, kSwResetReg, kSwResetValue);
    case POWER_OFF_RESET_MODE: {
        uint16_t value = 0;
        const int rc = MailReadMem16(s, kPowerOffReg, 1, &value);
        if (rc != ZP4_SUCCESS)
            return rc;
        // Only the power bits are cleared and the rest is written back as read: 0x0007 becomes
        // 0x0004 under PowerBits01 and 0x0006 otherwise.
        const uint16_t cleared = type->Reset == ResetRule::PowerBits01 ? 0x0003 : 0x0001;
        return MailWriteBmcReg(s, kPowerOffReg, static_cast<uint16_t>(value & ~cleared));
    }
    default:
        return MailJumpToAddr(s, s.Found.HexFileStartAddress, kJumpToAddrTimeoutMs);
    }
}
