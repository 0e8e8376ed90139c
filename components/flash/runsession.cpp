#include "runsession.h"

#include "boot.h"
#include "error_codes.h"
#include "flash_info.h"
#include "hexfile.h"
#include "pcmails.h"
#include "program_image.h"
#include "run_steps.h"
#include "serial_link.h"
#include "session_report.h"

#include <memory>
#include <string>

namespace
{

// Load, identify, read the flash information and program. Returns the step's error; info
// keeps what was learnt about the flash.
int ProgramHexFile(SessionContext &s, FlashInfo &info)
{
    const ProgramOptions &o = s.Options;
    hexfile::HexImage own;
    const hexfile::HexImage *loaded = nullptr;
    int rc = SessionImage(s, own, loaded);
    if (rc != ZP4_SUCCESS)
        return rc;
    const hexfile::HexImage &image = *loaded;
    s.Found.HexFileStartAddress = image.StartAddress;
    s.Found.HexFileSize = image.Size;
    const uint32_t flashStart = o.StartAddressIsHardCoded ? o.HardCodedStartAddress : image.StartAddress;
    rc = IdentifyAndConfigure(s, flashStart, image.Size);
    if (rc != ZP4_SUCCESS)
        return rc;
    rc = RunPatchCode(s);
    if (rc == ZP4_SUCCESS)
        rc = ReadFlashInfo(s, flashStart, image, info);
    if (o.StartAddressIsHardCoded)
        ReportText(s, "Memory map start........: %08lX", static_cast<unsigned long>(flashStart));
    ReportText(s, "Hex file start address..: %08lX", static_cast<unsigned long>(image.StartAddress));
    ReportText(s, "Hex file program size...: %08lX", static_cast<unsigned long>(image.Size));
    if (rc != ZP4_SUCCESS)
        return rc;
    return ProgramImage(s, info, image);
}

// Reads and checks the whole HEX file before the target is touched, so that a bad file
// leaves the chip in its boot ROM; the steps after it use the image read here. A failure
// names the line and the reason.
int LoadImageFirst(SessionContext &s)
{
    const ProgramOptions &o = s.Options;
    if (o.IntelHexFileName.empty())
        return ZP4_SUCCESS;
    if (o.SharedImage) {
        s.Found.Image = o.SharedImage;
        return ZP4_SUCCESS;
    }
    auto image = std::make_shared<hexfile::HexImage>();
    std::string detail;
    const int rc = hexfile::LoadHexImage(o.IntelHexFileName, *image, nullptr, &detail);
    if (rc != ZP4_SUCCESS) {
        s.ErrorDetail.push_back(o.IntelHexFileName + " " + detail);
        return rc;
    }
    s.Found.Image = image;
    return ZP4_SUCCESS;
}

// The read-back, unless its range is longer than the flash the loader described (flashSize;
// 0: not described, nothing to check).
int ReadBackInsideFlash(SessionContext &s, FlashInfo &info, uint32_t flashSize)
{
    const ProgramOptions &o = s.Options;
    if (flashSize != 0 && o.ReadBackSize > flashSize) {
        ReportText(s,
                   "### Read-back range larger than the flash: %08lX bytes from %08lX, flash %08lX bytes ###",
                   static_cast<unsigned long>(o.ReadBackSize),
                   static_cast<unsigned long>(o.ReadBackStartAddress), static_cast<unsigned long>(flashSize));
        return ZP4_ERR_FLASH_START_OUT_OF_RANGE;
    }
    return ReadBack(s, info, flashSize);
}

// The whole run: download, then the verify, or the programming and the read-back, then the
// reset.
int RunSteps(SessionContext &session)
{
    int rc = LoadImageFirst(session);
    if (rc != ZP4_SUCCESS)
        return rc;
    rc = DetectTargetFreq(session);
    if (rc != ZP4_SUCCESS)
        return rc;
    {
        BootLockHold hold(session);
        rc = DownloadTargetCode(session);
    }
    if (rc != ZP4_SUCCESS)
        return rc;
    SwVersion version;
    rc = MailReadSwVersion(session, &version);
    if (rc != ZP4_SUCCESS)
        return rc;

    const ProgramOptions &o = session.Options;
    if (o.OptionalConfig.ResetMode & kVerifyOnlyBit)
        return VerifyImage(session);

    const bool hexFile = !o.IntelHexFileName.empty();
    const bool readBack = !o.ReadBackBinFileName.empty();
    int result = ZP4_SUCCESS;
    FlashInfo info;
    if (hexFile)
        result = ProgramHexFile(session, info);
    if (!hexFile && !readBack)
        return ZP4_ERR_OPEN_HEX_FILE;
    if (readBack) {
        // A read-back also follows a failed programming step; the run keeps that step's error.
        ProprietaryData pd;
        const bool described = MailReadProprietaryData(session, &pd) == ZP4_SUCCESS;
        const int rb = ReadBackInsideFlash(session, info, described ? pd.TotalSize() : 0);
        if (result == ZP4_SUCCESS)
            result = rb;
    }
    if (result == ZP4_SUCCESS && (o.OptionalConfig.ResetMode & kResetModeMask) != DO_NOT_RESET_MODE)
        ResetTarget(session);
    return result;
}

} // namespace

int RunSession(SessionContext &session)
{
    const int rc = RunSteps(session);
    if (!SIOLineFailed(session))
        return rc;
    // Whatever step noticed it, the run ended because the port failed, not the target.
    const ProgramOptions &o = session.Options;
    std::string line = "Port " + SessionPortLabel(o);
    if (session.PortDevice != SessionPortLabel(o))
        line += " (" + session.PortDevice + ")";
    session.ErrorDetail.push_back(line + " failed: " + session.LineFault);
    return ZP4_ERR_WRITE_PORT;
}
