/*
 * Writes a HEX image to a target's flash or RAM and checks the result by CRC-32. ProgramImage
 * first refuses geometry that does not fit, then builds a table with one Sector per smallest flash
 * sector and marks those in which NextInUseRun finds data. The erase, program and CRC phases run
 * in that order over this table, and the erase phase may mark a sector as already matching so that
 * programming passes over it. The first mail call that fails ends the run with its code.
 */
#include "program_image.h"

#include "checksum.h"
#include "error_codes.h"
#include "pcmails.h"
#include "session_report.h"
#include "target_types.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <thread>

namespace
{

// ProgramImage moves a sector from unused to program, and ErasePhase alone moves one on to same.
// ProgramSectors acts on kSectorProgram only, while CrcPhase takes in everything but
// kSectorUnused, so a sector the patch method left alone is still checked.
enum SectorState : uint8_t {
    kSectorUnused = 0,  // no in-use byte
    kSectorProgram = 1, // holds data: erase (by method) and program
    kSectorSame = 2,    // patch method: the target already holds it
};

// Sectors lie back to back from offset 0 and together cover the image exactly; only the last may
// be shorter than the flash sector. CrcPhase relies on this when it adds up the lengths of
// neighbours.
struct Sector {
    SectorState State = kSectorUnused;
    uint32_t Offset = 0; // from the image start
    uint32_t Length = 0;
};

// Internal flash erase modes.
constexpr uint16_t kEraseModeSectorLow = 0x0A;  // sector below 0x130000
constexpr uint16_t kEraseModeSectorHigh = 0x06; // sector from 0x130000 on
constexpr uint16_t kEraseModeChipLow = 0x0B;    // whole block below 0x130000
constexpr uint16_t kEraseModeChipHigh = 0x07;   // whole block from 0x130000 on
constexpr uint16_t kEraseModeInfoLow = 0x8A;
constexpr uint16_t kEraseModeInfoHigh = 0x46;
constexpr uint16_t kFlashCtrlProgram = 0x000D;
constexpr uint16_t kFlashCtrlInfoWrite = 0x0089;
constexpr uint32_t kRegionHigh = 0x170000;
constexpr uint32_t kRegionMid = 0x130000;
constexpr uint32_t kHighSectorSecondHalf = 0x200;

// Info block words written after programming the internal flash.
constexpr uint32_t kInfoWord1Address = 0x000F0004;
constexpr uint32_t kInfoWord1 = 0x00005070;
constexpr uint32_t kInfoWord2Address = 0x000F0008;
constexpr uint32_t kInfoWord2 = 0x00005373;
constexpr uint32_t kInfoStartAddress = 0x000F000C;

int WriteCtrl(SessionContext &s, uint16_t value)
{
    return MailWriteMem16(s, kFlashCtrlReg, 1, &value);
}

// Reads the flash control register until the bit is clear, at most 5000 ms from the first read.
int WaitCtrlBitClear(SessionContext &s, uint16_t bit)
{
    // The limit is tested only after a read that still shows the bit set, so a bit found clear
    // counts as success however late the answer came.
    const uint64_t first = s.Clock->NowMs();
    for (;;) {
        uint16_t value = 0;
        const int rc = MailReadMem16(s, kFlashCtrlReg, 1, &value);
        if (rc != ZP4_SUCCESS)
            return rc;
        if ((value & bit) == 0)
            return ZP4_SUCCESS;
        if (s.Clock->NowMs() - first >= kFlashCtrlBusyTimeoutMs)
            return ZP4_ERR_FLASH_CTRL_TIMEOUT;
        std::this_thread::yield();
    }
}

// Both addresses sit at fixed offsets, 0x5554 and 0xAAA8, from a region base: 0x170000 + 0x5554 =
// 0x175554. The highest region is tested first because its addresses also pass the kRegionMid
// test.
void UnlockAddresses(uint32_t a, uint32_t &first, uint32_t &second)
{
    if (a >= kRegionHigh) {
        first = 0x175554;
        second = 0x17AAA8;
    } else if (a >= kRegionMid) {
        first = 0x135554;
        second = 0x13AAA8;
    } else {
        first = 0x0F5554;
        second = 0x0FAAA8;
    }
}

// Erases what mode selects at address a. The mode goes into the control register first, then come
// the two unlock words and last the write to a, which names the place to erase. Each write must
// leave the write-busy bit clear before the next one, and the erase-busy bit must clear before the
// mode is taken back to 0. Once one step fails, the rc tests skip the rest and its code is
// returned.
int InternalFlashErase(SessionContext &s, uint32_t a, uint16_t mode)
{
    uint32_t unlock1 = 0, unlock2 = 0;
    UnlockAddresses(a, unlock1, unlock2);
    int rc = WriteCtrl(s, mode);
    if (rc == ZP4_SUCCESS)
        rc = MailWriteMem32(s, unlock1, 0xAAAAAAAAu);
    if (rc == ZP4_SUCCESS)
        rc = WaitCtrlBitClear(s, kFlashCtrlBusyWrite);
    if (rc == ZP4_SUCCESS)
        rc = MailWriteMem32(s, unlock2, 0x55555555u);
    if (rc == ZP4_SUCCESS)
        rc = WaitCtrlBitClear(s, kFlashCtrlBusyWrite);
    if (rc == ZP4_SUCCESS)
        rc = MailWriteMem32(s, a, 0xFFFFFFFFu);
    if (rc == ZP4_SUCCESS)
        rc = WaitCtrlBitClear(s, kFlashCtrlBusyWrite);
    if (rc == ZP4_SUCCESS)
        rc = WaitCtrlBitClear(s, kFlashCtrlBusyErase);
    if (rc == ZP4_SUCCESS)
        rc = WriteCtrl(s, 0);
    return rc;
}

// Fills length bytes from a with 0xFFFF, at most kFillMem16MaxCount bytes a request. The
// flash loader counts FILL_MEM16_REQ in bytes, so each request starts where the last ended.
int FillErased(SessionContext &s, uint32_t a, uint32_t length)
{
    // A length of 5000 goes out as 2048, 2048 and 904 bytes, and a length of 0 sends nothing. The
    // cap also keeps the cast to 16 bits exact.
    while (length > 0) {
        const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(length, kFillMem16MaxCount));
        const int rc = MailFillMem16(s, a, n, 0xFFFF);
        if (rc != ZP4_SUCCESS)
            return rc;
        a += n;
        length -= n;
    }
    return ZP4_SUCCESS;
}

// The address must be the start of a sector of info.MinSectorSize. Internal flash is driven
// through its control register from here, RAM is filled with the erased pattern, and other kinds
// leave the erase to the flash loader with the command held in info.
int EraseSector(SessionContext &s, const FlashInfo &info, uint32_t a)
{
    switch (info.Kind) {
    case kFlashKindSc14480: {
        int rc = InternalFlashErase(s, a, a < kRegionMid ? kEraseModeSectorLow : kEraseModeSectorHigh);
        // The top region has 512-byte sectors: its 1 KiB sectors are erased in two halves, the
        // one that starts the region included.
        if (rc == ZP4_SUCCESS && a >= kRegionHigh)
            rc = InternalFlashErase(s, a + kHighSectorSecondHalf, kEraseModeSectorHigh);
        return rc;
    }
    case kFlashKindRam:
        return MailFillMem16(s, a, static_cast<uint16_t>(info.MinSectorSize), 0xFFFF);
    default:
        return MailFlashErase(s, a, info.SectorEraseCommand, kSectorEraseTimeoutMs);
    }
}

int EraseChip(SessionContext &s, const FlashInfo &info, uint32_t start)
{
    switch (info.Kind) {
    case kFlashKindSc14480: {
        // Each block the image touches is erased whole: the one that holds the image start
        // from there, every further one from its own start. Counting blocks from the image
        // start instead would miss one whenever the image does not start on a block.
        const uint64_t end = static_cast<uint64_t>(start) + info.FlashSize;
        // For a start of 0x100000 and a FlashSize of 0x60000, end is 0x160000: the loop erases at
        // 0x100000 and at 0x130000, then stops because the next block, 0x170000, lies past the
        // end. The sum is 64 bits wide so that it can't wrap.
        uint32_t a = start;
        for (;;) {
            const int rc = InternalFlashErase(s, a, a < kRegionMid ? kEraseModeChipLow : kEraseModeChipHigh);
            if (rc != ZP4_SUCCESS)
                return rc;
            const uint32_t next = a < kRegionMid ? kRegionMid : kRegionHigh;
            if (a >= kRegionHigh || next >= end)
                return ZP4_SUCCESS;
            a = next;
        }
    }
    case kFlashKindRam:
        return FillErased(s, start, info.FlashSize);
    default:
        return MailFlashErase(s, start, info.ChipEraseCommand, kChipEraseTimeoutMs);
    }
}

// CRC-32 of length bytes of 0xFF: what an erased sector reads.
uint32_t ErasedCrc(uint32_t length)
{
    // The register is carried from one 256-byte block to the next, so a sector of whatever size
    // needs no buffer of its own length. The inversion at the end makes the value comparable with
    // the CRC the target returns.
    uint8_t ones[256];
    std::memset(ones, 0xFF, sizeof ones);
    uint32_t reg = checksum::kCrc32Init;
    while (length > 0) {
        const uint32_t n = std::min<uint32_t>(length, sizeof ones);
        reg = checksum::crc32_update(reg, ones, n);
        length -= n;
    }
    return ~reg;
}

// A chunk that passes this test is never sent, which is right after an erase because the target
// already reads 0xFFFF there. Under SKIP_ERASE_METHOD the target keeps its old content in such a
// chunk, and the CRC check is what shows a difference.
bool ChunkIsErased(const uint16_t *words, size_t count)
{
    return std::all_of(words, words + count, [](uint16_t w) { return w == 0xFFFF; });
}

int ProgramSectors(SessionContext &s, const std::unique_ptr<Sector[]> &sectors, size_t count,
                   const hexfile::HexImage &image)
{
    const uint32_t start = image.StartAddress;
    uint16_t words[kProgramChunkWords];
    for (size_t n = 0; n < count; ++n) {
        const Sector &sec = sectors[n];
        if (sec.State != kSectorProgram)
            continue;
        // An odd length rounds up to a whole word: 5 bytes give 3 words. The upper half of that
        // last word comes from the byte after the sector, so image.Data must be readable one byte
        // past an image of odd size.
        const uint32_t sectorWords = (sec.Length + 1) / 2;
        for (uint32_t w = 0; w < sectorWords; w += kProgramChunkWords) {
            const uint16_t chunk =
                static_cast<uint16_t>(std::min<uint32_t>(kProgramChunkWords, sectorWords - w));
            const uint32_t offset = sec.Offset + 2 * w;
            const uint8_t *bytes = image.Data.get() + offset;
            // The lower address goes into the low half of the word: bytes 0x34, 0x12 become
            // 0x1234. ReadBack splits words the same way round.
            for (uint16_t i = 0; i < chunk; ++i)
                words[i] = static_cast<uint16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
            const uint32_t address = start + offset;
            // Progress is reported before the erased test, so it keeps moving through chunks that
            // are not sent.
            ReportProgress(s, PROGRAMMING_PROGRSS_EVENT, start, image.Size,
                           address + (chunk == kProgramChunkWords ? 0x400u : chunk));
            if (ChunkIsErased(words, chunk))
                continue;
            // The time is added before the result is looked at, so a write that failed counts
            // towards AccWriteTimeMs too. Skipped chunks add nothing.
            s.WriteStartTick = s.Clock->NowMs();
            const int rc = s.Options.FlashMemoryIsRAM ? MailWriteMem16(s, address, chunk, words)
                                                      : MailProgFlash(s, address, chunk, words);
            s.AccWriteTimeMs += static_cast<uint32_t>(s.Clock->NowMs() - s.WriteStartTick);
            if (rc != ZP4_SUCCESS)
                return rc;
        }
    }
    return ZP4_SUCCESS;
}

// Writes the info words with the control register in info write mode, and takes the register back
// to 0 at the end. The info-busy bit must clear after each word before the next is sent.
// ProgramPhase calls this only after the main flash is programmed, having erased the info block
// before it began.
int WriteInfoBlock(SessionContext &s)
{
    int rc = WaitCtrlBitClear(s, kFlashCtrlBusyErase);
    if (rc == ZP4_SUCCESS)
        rc = WriteCtrl(s, 0);
    if (rc == ZP4_SUCCESS)
        rc = WriteCtrl(s, kFlashCtrlInfoWrite);
    if (rc == ZP4_SUCCESS)
        rc = MailWriteMem32(s, kInfoWord1Address, kInfoWord1);
    // An image that starts at kInfoBlockAddress itself gets the first word only. For others the
    // start address is stored without its low 8 bits: 0x00100000 is written as 0x1000.
    if (rc == ZP4_SUCCESS && s.Found.HexFileStartAddress != kInfoBlockAddress) {
        rc = WaitCtrlBitClear(s, kFlashCtrlBusyInfo);
        if (rc == ZP4_SUCCESS)
            rc = MailWriteMem32(s, kInfoWord2Address, kInfoWord2);
        if (rc == ZP4_SUCCESS)
            rc = WaitCtrlBitClear(s, kFlashCtrlBusyInfo);
        if (rc == ZP4_SUCCESS)
            rc = MailWriteMem32(s, kInfoStartAddress, s.Found.HexFileStartAddress >> 8);
    }
    if (rc == ZP4_SUCCESS)
        rc = WaitCtrlBitClear(s, kFlashCtrlBusyInfo);
    if (rc == ZP4_SUCCESS)
        rc = WaitCtrlBitClear(s, kFlashCtrlBusyErase);
    if (rc == ZP4_SUCCESS)
        rc = WriteCtrl(s, 0);
    return rc;
}

// Runs to the end before anything is programmed. On a flash with mixed sector sizes, several table
// entries can fall in one large physical sector, and erasing it again after programming a part of
// it would lose that part. On an error the phase returns without its end event.
int ErasePhase(SessionContext &s, const FlashInfo &info, const hexfile::HexImage &image,
               const std::unique_ptr<Sector[]> &sectors, size_t count)
{
    const uint32_t method = s.Options.OnlyProgramInUseRegions;
    const uint32_t start = image.StartAddress;
    ReportEvent(s, BEGIN_ERASE_PROGRESS_EVENT);
    if (method == CHIP_ERASE_METHOD) {
        ReportEvent(s, ERASE_CHIP_PROGRESS_EVENT);
        const int rc = EraseChip(s, info, start);
        if (rc != ZP4_SUCCESS)
            return rc;
    } else {
        // Every method except the whole-chip one comes through here, and sectors without data are
        // left as they are on the target.
        for (size_t n = 0; n < count; ++n) {
            Sector &sec = sectors[n];
            if (sec.State != kSectorProgram)
                continue;
            bool erase = true;
            // The patch method lets the target's own CRC decide. An equal CRC means neither erase
            // nor program; the CRC of all 0xFF means program without erase, so the state stays
            // kSectorProgram; any other value means both. A short last sector is compared over its
            // Length only.
            if (method == PATCH_ERASE_METHOD) {
                uint32_t target = 0;
                const int rc = MailCalcCrc32(s, start + sec.Offset, sec.Length, &target);
                if (rc != ZP4_SUCCESS)
                    return rc;
                if (target == checksum::crc32(image.Data.get() + sec.Offset, sec.Length)) {
                    sec.State = kSectorSame;
                    erase = false;
                } else if (target == ErasedCrc(sec.Length)) {
                    erase = false;
                }
            }
            if (erase) {
                const int rc = EraseSector(s, info, start + sec.Offset);
                if (rc != ZP4_SUCCESS)
                    return rc;
            }
            ReportProgress(s, ERASE_SECTOR_PROGRESS_EVENT, start, image.Size, start + sec.Offset);
        }
        // The reports in the loop give sector starts, which stay below the image end, so this one
        // brings the progress up to it.
        ReportProgress(s, ERASE_SECTOR_PROGRESS_EVENT, start, image.Size, start + image.Size);
    }
    ReportEvent(s, END_ERASE_PROGRESS_EVENT);
    return ZP4_SUCCESS;
}

int ProgramPhase(SessionContext &s, const FlashInfo &info, const hexfile::HexImage &image,
                 const std::unique_ptr<Sector[]> &sectors, size_t count)
{
    // With FlashMemoryIsRAM set, the data goes out as plain memory writes, so neither the control
    // register nor the info block is touched.
    const bool internal = info.Kind == kFlashKindSc14480 && !s.Options.FlashMemoryIsRAM;
    ReportEvent(s, BEGIN_PROGRAMMING_PROGRSS_EVENT);
    int rc = ZP4_SUCCESS;
    if (internal) {
        // The info block is erased before program mode is set because InternalFlashErase finishes
        // by writing 0 to the control register, which would cancel that mode.
        if (!s.Options.DontChangeInfoBlocks)
            rc = InternalFlashErase(s, info.BaseAddress,
                                    info.BaseAddress < kRegionMid ? kEraseModeInfoLow : kEraseModeInfoHigh);
        if (rc == ZP4_SUCCESS)
            rc = WriteCtrl(s, kFlashCtrlProgram);
    }
    if (rc == ZP4_SUCCESS)
        rc = ProgramSectors(s, sectors, count, image);
    if (rc != ZP4_SUCCESS)
        return rc;
    // Sectors that are skipped report nothing, so the last report may lie well short of the image
    // end.
    ReportProgress(s, PROGRAMMING_PROGRSS_EVENT, image.StartAddress, image.Size,
                   image.StartAddress + image.Size);
    // The flash must have finished the last program request before the mode is cleared, and
    // WriteInfoBlock needs the register free for a mode of its own.
    if (internal) {
        rc = WaitCtrlBitClear(s, kFlashCtrlBusyErase);
        if (rc == ZP4_SUCCESS)
            rc = WriteCtrl(s, 0);
        if (rc == ZP4_SUCCESS && !s.Options.DontChangeInfoBlocks)
            rc = WriteInfoBlock(s);
        if (rc != ZP4_SUCCESS)
            return rc;
    }
    ReportEvent(s, END_PROGRAMMING_PROGRSS_EVENT);
    return ZP4_SUCCESS;
}

// The CRC check; localCrc and targetCrc get the last pair compared.
int CrcPhase(SessionContext &s, const hexfile::HexImage &image, const std::unique_ptr<Sector[]> &sectors,
             size_t count, uint32_t &localCrc, uint32_t &targetCrc)
{
    const uint32_t method = s.Options.OnlyProgramInUseRegions;
    const uint32_t start = image.StartAddress;
    // If no sector holds data, the loop below asks the target for nothing and both values stay 0,
    // which the caller takes as a match.
    localCrc = targetCrc = 0;
    // These two methods compare the image as one block, so the gaps between the HEX data count as
    // well. The others compare only sectors that hold data.
    if (method == CHIP_ERASE_METHOD || method == SKIP_ERASE_METHOD) {
        localCrc = checksum::crc32(image.Data.get(), image.Size);
        const int rc = MailCalcCrc32(s, start, image.Size, &targetCrc);
        if (rc != ZP4_SUCCESS)
            return rc;
        ReportCrc32Result(s, targetCrc, localCrc);
        return ZP4_SUCCESS;
    }
    size_t n = 0;
    while (n < count) {
        if (sectors[n].State == kSectorUnused) {
            ++n;
            continue;
        }
        // Neighbouring sectors are joined into one request. With sectors of 0x1000 and the states
        // program, same, unused, program, the target is asked for 0x2000 bytes at offset 0 and
        // then for 0x1000 at offset 0x3000.
        const size_t first = n;
        uint32_t length = 0;
        while (n < count && sectors[n].State != kSectorUnused)
            length += sectors[n++].Length;
        const uint32_t offset = sectors[first].Offset;
        const int rc = MailCalcCrc32(s, start + offset, length, &targetCrc);
        if (rc != ZP4_SUCCESS)
            return rc;
        localCrc = checksum::crc32(image.Data.get() + offset, length);
        ReportProgress(s, CALC_CRC32_PROGRESS_EVENT, start, image.Size, start + sectors[n - 1].Offset);
        // Stopping here keeps the unequal pair in localCrc and targetCrc. Another round would
        // overwrite it, and a later match would hide the mismatch from the caller.
        if (localCrc != targetCrc)
            break;
    }
    ReportProgress(s, CALC_CRC32_PROGRESS_EVENT, start, image.Size, start + image.Size);
    return ZP4_SUCCESS;
}

} // namespace

// The caller starts with pos at 0 and hands the same variable back until the result is false. It
// then equals the image size, so further calls also return false. offset and length are left
// untouched in that case.
bool NextInUseRun(const hexfile::HexImage &image, size_t &pos, uint32_t &offset, uint32_t &length)
{
    const size_t size = image.Size;
    size_t i = pos;
    // Whole map bytes at a time where they are all clear or all set.
    while (i < size) {
        if (i % 8 == 0 && image.InUse[i / 8] == 0)
            i += 8;
        else if (!image.IsInUse(i))
            ++i;
        else
            break;
    }
    // The step of 8 over a clear map byte may carry i past the size, which is why this tests for
    // at least and sets pos to the size itself.
    if (i >= size) {
        pos = size;
        return false;
    }
    const size_t first = i;
    while (i < size) {
        // Here a step of 8 is taken only if 8 bytes remain, because i becomes the end of the run.
        // With a size of 20 and i at 16, a full step would give 24; going byte by byte ends at 20.
        if (i % 8 == 0 && size - i >= 8 && image.InUse[i / 8] == 0xFF)
            i += 8;
        else if (image.IsInUse(i))
            ++i;
        else
            break;
    }
    offset = static_cast<uint32_t>(first);
    length = static_cast<uint32_t>(i - first);
    pos = i;
    return true;
}

namespace
{

// An image outside the flash window of its target type (a HEX file made without the flash's
// address offset) would erase and program memory that is not that flash. The window starts
// where the type's flash sits; its end is known when the memory reported its size. 0 or 30.
int InsideFlashWindow(SessionContext &s, const FlashInfo &info, const hexfile::HexImage &image)
{
    const TargetTypeRow *type = TargetTypeFacts(s.Options.Target);
    // Without a known type or a fixed start there is no window to test against, and RAM is not
    // bound to the flash address.
    if (type == nullptr || type->FlashStart == kNoFixedFlashStart || info.Kind == kFlashKindRam)
        return ZP4_SUCCESS;
    const uint64_t windowStart = type->FlashStart;
    const uint64_t windowEnd = windowStart + info.KnownFlashSize;
    const uint64_t start = image.StartAddress;
    const uint64_t end = start + image.Size;
    // Only the image start is tested here; ProgramImage checks afterwards that the end fits. With
    // an unknown flash size windowEnd equals windowStart and means nothing, so the upper limit is
    // left out.
    if (start >= windowStart && (info.KnownFlashSize == 0 || start < windowEnd))
        return ZP4_SUCCESS;
    if (info.KnownFlashSize != 0)
        ReportText(s, "### Image outside the flash: image %08lX-%08lX, flash %08lX-%08lX ###",
                   static_cast<unsigned long>(start), static_cast<unsigned long>(end - 1),
                   static_cast<unsigned long>(windowStart), static_cast<unsigned long>(windowEnd - 1));
    else
        ReportText(s, "### Image outside the flash: image %08lX-%08lX, flash from %08lX ###",
                   static_cast<unsigned long>(start), static_cast<unsigned long>(end - 1),
                   static_cast<unsigned long>(windowStart));
    return ZP4_ERR_FLASH_START_OUT_OF_RANGE;
}

} // namespace

// All checks of geometry come before the first erase, so a refused image leaves the flash contents
// as they were. Their order matters too: the zero test must precede the divisions by
// MinSectorSize.
int ProgramImage(SessionContext &s, const FlashInfo &info, const hexfile::HexImage &image)
{
    const uint32_t method = s.Options.OnlyProgramInUseRegions;
    const uint32_t start = image.StartAddress;
    if (info.Kind == kFlashKindNoCfi) {
        ReportText(s, "### UNKNOWN EXTERNAL FLASH ###");
        return ZP4_ERR_UNKNOWN_EXT_FLASH;
    }
    if (info.MinSectorSize == 0)
        return ZP4_ERR_CFI_BLOCKSIZE_ZERO;
    if (info.MinSectorSize < kSmallestSectorBytes) {
        ReportText(s, "### Sector size %08lX bytes below the smallest flash sector (%08lX bytes) ###",
                   static_cast<unsigned long>(info.MinSectorSize),
                   static_cast<unsigned long>(kSmallestSectorBytes));
        return ZP4_ERR_UNSUPPORTED_FLASH;
    }
    // An erase on larger physical sectors would also wipe neighbours that the patch method had
    // found equal, and those are not programmed again.
    if (method == PATCH_ERASE_METHOD && info.MinSectorSize != info.MaxSectorSize) {
        ReportText(s,
                   "### PATCH_ERASE_METHOD not supported for this flash type (not uniform sector size) ###");
        return ZP4_ERR_PATCH_ERASE_NOT_SUPPORTED;
    }
    const int window = InsideFlashWindow(s, info, image);
    if (window != ZP4_SUCCESS)
        return window;
    // Sector n is erased at start + n * MinSectorSize, so a start inside a sector would put each
    // erase address off its boundary. A start of 0x10200 with sectors of 0x1000 leaves 0x200 and
    // is refused.
    if (start % info.MinSectorSize != 0) {
        ReportText(s, "### Offset address error : Start=%08lX Min Sector=%08lX ###",
                   static_cast<unsigned long>(start), static_cast<unsigned long>(info.MinSectorSize));
        return ZP4_ERR_FLASH_START_OUT_OF_RANGE;
    }

    // The image must end inside the flash, counted from the flash start of the run; checked
    // before anything is erased.
    const uint64_t imageEnd =
        static_cast<uint64_t>(start >= info.BaseAddress ? start - info.BaseAddress : 0) + image.Size;
    if (info.KnownFlashSize != 0 && imageEnd > info.KnownFlashSize) {
        ReportText(s, "### Image larger than the flash: image %08lX bytes from %08lX, flash %08lX bytes ###",
                   static_cast<unsigned long>(image.Size), static_cast<unsigned long>(start),
                   static_cast<unsigned long>(info.KnownFlashSize));
        return ZP4_ERR_FLASH_START_OUT_OF_RANGE;
    }

    const uint32_t sectorSize = info.MinSectorSize;
    // A size of 0x2100 with sectors of 0x1000 gives 3 entries, the last 0x100 long. Testing the
    // remainder avoids the overflow that rounding up by addition could bring.
    const size_t count = image.Size / sectorSize + (image.Size % sectorSize != 0 ? 1 : 0);
    // The nothrow form makes a failed allocation a null pointer, so it ends in an error code like
    // the other failures here.
    std::unique_ptr<Sector[]> sectors(new (std::nothrow) Sector[count]);
    if (!sectors) {
        ReportText(s, "### Sector Info error ###");
        return ZP4_ERR_ALLOC_SECTOR_INFO;
    }
    for (size_t n = 0; n < count; ++n) {
        sectors[n].Offset = static_cast<uint32_t>(n * sectorSize);
        sectors[n].Length = std::min<uint32_t>(sectorSize, image.Size - sectors[n].Offset);
    }
    size_t pos = 0;
    uint32_t runOffset = 0, runLength = 0;
    // A run marks every sector it touches: offset 0x0FF0 with length 0x20 ends at 0x100F and so
    // marks sectors 0 and 1. Subtracting 1 keeps a run that ends on a boundary out of the next
    // sector.
    while (NextInUseRun(image, pos, runOffset, runLength))
        for (uint32_t n = runOffset / sectorSize; n <= (runOffset + runLength - 1) / sectorSize; ++n)
            sectors[n].State = kSectorProgram;

    int rc = ZP4_SUCCESS;
    if (method != SKIP_ERASE_METHOD)
        rc = ErasePhase(s, info, image, sectors, count);
    if (rc == ZP4_SUCCESS)
        rc = ProgramPhase(s, info, image, sectors, count);
    if (rc != ZP4_SUCCESS)
        return rc;

    ReportEvent(s, BEGIN_CALC_CRC32_PROGRESS_EVENT);
    uint32_t localCrc = 0, targetCrc = 0;
    rc = CrcPhase(s, image, sectors, count, localCrc, targetCrc);
    if (rc != ZP4_SUCCESS)
        return rc;
    // A mismatch is kept as the result instead of returned at once, so the end event follows it; a
    // failed mail call above returns without that event.
    int result = ZP4_SUCCESS;
    if (localCrc == targetCrc) {
        ReportEvent(s, CRC32_OK_PROGRESS_EVENT);
    } else {
        ReportEvent(s, CRC32_ERROR_PROGRESS_EVENT);
        ReportText(s, "Crc Error file=%08lX target=%08lX", static_cast<unsigned long>(localCrc),
                   static_cast<unsigned long>(targetCrc));
        result = ZP4_ERR_CRC32_DATA;
    }
    ReportEvent(s, END_CALC_CRC32_PROGRESS_EVENT);
    return result;
}
