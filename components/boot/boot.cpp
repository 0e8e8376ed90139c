#include "boot.h"

#include "boot_lock.h"
#include "error_codes.h"
#include "pcmails.h"
#include "program_options.h"
#include "serial_link.h"
#include "serial_port.h"
#include "session_report.h"
#include "target_images.h"

#include <array>
#include <string>

namespace
{

// Crystal frequencies in units of 100 kHz for the rate scaling: a target's UART rate scales
// with its crystal, nominal rates are those of 10.368 MHz (20.736 MHz for the doubled ones).
constexpr double kCrystal10368 = 103.68;
constexpr double kCrystal20736 = 207.36;
constexpr double kCrystal12000 = 120;
constexpr double kCrystal24000 = 240;
constexpr double kCrystal26000 = 260;

// The final rates the preloader knows, with their codes.
struct BaudCode {
    uint32_t Baudrate;
    uint8_t Code;
};
constexpr std::array<BaudCode, 8> kPreloaderBaudCodes = {{
    {9600, 5},
    {19200, 6},
    {57600, 7},
    {115200, 8},
    {230400, 9},
    {460800, 10},
    {921600, 11},
    {1843200, 12},
}};

bool ValidFreq(int32_t freq)
{
    return freq >= FREQ_10_368MHZ && freq <= FREQ_26MHZ;
}

// Wait for a check byte after an image of length bytes sent at rate baud.
uint32_t CheckByteTimeoutMs(size_t length, uint32_t baud)
{
    return static_cast<uint32_t>(length * kChkTimeoutPerByteFactor / baud);
}

// Switches the raw data log on for the download when the log is on, and off again when the
// download no longer needs it (or ends early).
class DownloadRawLog
{
  public:
    explicit DownloadRawLog(SessionContext &s) : s_(s)
    {
        s.RawLogForDownload = (s.Options.MailLogSetup & kLogOn) != 0;
    }
    ~DownloadRawLog() { Restore(); }
    DownloadRawLog(const DownloadRawLog &) = delete;
    DownloadRawLog &operator=(const DownloadRawLog &) = delete;
    void Restore() { s_.RawLogForDownload = false; }

  private:
    SessionContext &s_;
};

// The boot ROM's answer to SOH within kBootAckTimeoutMs. It sends STX until it has read the
// SOH, so one or two STX may come first: sent while the SOH was on its way, or waiting in the
// input when a busy PC read the line late. They are no answer and are skipped.
bool ReceiveSohAnswer(SessionContext &s, uint8_t *byte)
{
    const uint64_t start = s.Clock->NowMs();
    for (;;) {
        const uint64_t elapsed = s.Clock->NowMs() - start;
        const uint32_t left =
            elapsed < kBootAckTimeoutMs ? static_cast<uint32_t>(kBootAckTimeoutMs - elapsed) : 0;
        if (!SIORxByte(s, left, byte))
            return false;
        if (*byte != STX)
            return true;
        if (left == 0)
            return false;
    }
}

// One boot ROM attempt: STX, SOH with the length (low byte first), ACK, the image, the check
// byte, the final ACK. 0, an attempt error (10 to 15) or a serial fault.
int BootRomAttempt(SessionContext &s, const TargetImage &image, uint32_t rate, uint8_t check)
{
    uint8_t byte = 0;
    SIODrain(s);
    if (!SIORxByte(s, kAttemptStxWaitMs, &byte))
        return ZP4_ERR_NO_BOOT_MODE;
    if (byte != STX)
        return ZP4_ERR_DOWNLOAD_NO_STX;
    const uint8_t header[3] = {SOH, static_cast<uint8_t>(image.Length),
                               static_cast<uint8_t>(image.Length >> 8)};
    int rc = SIOWrite(s, header, sizeof header);
    if (rc != ZP4_SUCCESS)
        return rc;
    if (!ReceiveSohAnswer(s, &byte))
        return ZP4_ERR_DOWNLOAD_NO_ACK;
    if (byte != ACK)
        return ZP4_ERR_DOWNLOAD_WRONG_ACK;
    rc = SIOWrite(s, image.Data, image.Length);
    if (rc != ZP4_SUCCESS)
        return rc;
    if (!SIORxByte(s, CheckByteTimeoutMs(image.Length, rate), &byte))
        return ZP4_ERR_DOWNLOAD_NO_CHK;
    if (byte != check)
        return ZP4_ERR_DOWNLOAD_WRONG_CHK;
    rc = SIOWrite(s, &ACK, 1);
    if (rc != ZP4_SUCCESS)
        return rc;
    s.Clock->PauseMs(kAfterFinalAckMs);
    return ZP4_SUCCESS;
}

// A block that cannot go out: the folder's file of the wrong length, or a placeholder for a
// port that is not a virtual device (a real chip cannot run it). Checked before anything is
// sent; 43 with the block and the folder to put the real one in.
int TargetCodeUsable(SessionContext &s, const TargetImage *image)
{
    if (image == nullptr)
        return ZP4_SUCCESS;
    if (!image->Refused.empty()) {
        s.ErrorDetail.push_back("Target code " + image->Refused + ": not used");
        return ZP4_ERR_UNSUPPORTED_TARGET_FREQUENCY;
    }
    if (image->Placeholder && !s.Link->IsVirtual(s.Port) && !PlaceholderTargetCodeAllowed()) {
        s.ErrorDetail.push_back(std::string("Target code ") + image->Name +
                                ".bin is a placeholder that a real chip cannot run, so nothing was sent: put "
                                "the real image into " +
                                TargetCodeFolder());
        return ZP4_ERR_UNSUPPORTED_TARGET_FREQUENCY;
    }
    return ZP4_SUCCESS;
}

bool IsSerialFault(int rc)
{
    return rc == ZP4_ERR_WRITE_PORT || rc == ZP4_ERR_CHANGE_BAUDRATE;
}

// The PC rate the flash loader runs at once the download is done: Baudrate, scaled by the
// crystal where the preloader or the baud switch scales it. Baudrate itself for a crystal
// that is not known.
uint32_t FinalLoaderRate(const ProgramOptions &o, int32_t freq)
{
    if (!ValidFreq(freq))
        return o.Baudrate;
    if (SecondStageImage(o.Target) != nullptr)
        return ScaledPreloaderRate(o.Baudrate, freq);
    return freq == FREQ_24MHZ ? ScaledPreloaderRate(o.Baudrate, FREQ_24MHZ) : o.Baudrate;
}

// A target that shows no boot ROM may still run the flash loader of an earlier run (no power
// cycle since): one version mail at the run's final rate tells. True when it answered; the
// PC port then stays at that rate, as after a download.
bool FlashLoaderAlreadyRunning(SessionContext &s)
{
    if (SIOSetBaudrate(s, FinalLoaderRate(s.Options, SessionTargetFreq(s))) != ZP4_SUCCESS)
        return false;
    SwVersion version;
    if (!MailProbeSwVersion(s, &version))
        return false;
    ReportText(s, "flash loader already running: download skipped");
    return true;
}

// Stage 1: the first-stage image to the boot ROM, up to kBootAttempts attempts.
// *announced tells whether the boot ROM showed itself at all.
int BootRomDownload(SessionContext &s, const TargetImage &image, bool *announced)
{
    const uint32_t rate = ScaledBootRate(BootBaseBaud(s.Options.Target), SessionTargetFreq(s));
    int rc = SIOSetBaudrate(s, rate);
    if (rc != ZP4_SUCCESS)
        return rc;
    const uint8_t check = ImageCheckByte(image.Data, image.Length);

    uint8_t byte = 0;
    SIODrain(s);
    *announced = SIORxByte(s, kFirstStxWaitMs, &byte) && byte == STX;
    if (!*announced) {
        ReportEvent(s, TARGET_NOT_BOOT_MODE_PROGRESS_EVENT);
        return ZP4_ERR_NO_BOOT_MODE;
    }
    ReportEvent(s, TARGET_IN_BOOT_MODE_PROGRESS_EVENT);

    for (int attempt = 1; attempt <= kBootAttempts; ++attempt) {
        if (attempt > 1)
            s.Clock->PauseMs(kBetweenAttemptsMs);
        rc = BootRomAttempt(s, image, rate, check);
        if (IsSerialFault(rc))
            return rc;
        // Silence before an attempt means the target left boot mode: no point in more.
        if (rc == ZP4_SUCCESS || rc == ZP4_ERR_NO_BOOT_MODE)
            break;
    }
    ReportEvent(s, END_DOWNLOAD_FLASHLOADER_PROGRSS_EVENT);
    return rc;
}

// Sends request until the answer byte comes, up to kPreloaderTries times.
int PreloaderHandshake(SessionContext &s, uint8_t request, uint8_t answer)
{
    SIODrain(s);
    for (int attempt = 1; attempt <= kPreloaderTries; ++attempt) {
        const int rc = SIOWrite(s, &request, 1);
        if (rc != ZP4_SUCCESS)
            return rc;
        uint8_t byte = 0;
        if (SIORxByte(s, kPreloaderAnswerMs, &byte) && byte == answer)
            return ZP4_SUCCESS;
        s.Clock->PauseMs(kPreloaderRetryPauseMs);
    }
    return ZP4_ERR_PRELOADER_FAILED;
}

// The rate the preloader starts at, when it differs from the boot rate (0 otherwise).
uint32_t PreloaderStartRate(uint32_t target, int32_t freq)
{
    const TargetTypeRow *row = TargetTypeFacts(target);
    return row != nullptr && ValidFreq(freq) ? row->PreloaderStartRate[static_cast<size_t>(freq)] : 0;
}

// Stage 2: the preloader switches to Baudrate and takes the flash loader.
int PreloaderDownload(SessionContext &s, const TargetImage &image, DownloadRawLog &rawLog)
{
    const ProgramOptions &o = s.Options;
    const int32_t freq = SessionTargetFreq(s);
    int rc = ZP4_SUCCESS;
    if (const uint32_t start = PreloaderStartRate(o.Target, freq)) {
        rc = SIOSetBaudrate(s, start);
        if (rc != ZP4_SUCCESS)
            return rc;
    }
    rc = PreloaderHandshake(s, kPreloaderHello, kPreloaderHelloAnswer);
    if (rc != ZP4_SUCCESS)
        return rc;
    const uint8_t code = PreloaderBaudCode(o.Baudrate);
    const uint8_t codes[3] = {code, code, code};
    rc = SIOWrite(s, codes, sizeof codes);
    if (rc != ZP4_SUCCESS)
        return rc;
    s.Clock->PauseMs(kAfterBaudCodesMs);
    rc = SIOSetBaudrate(s, ScaledPreloaderRate(o.Baudrate, freq));
    if (rc != ZP4_SUCCESS)
        return rc;
    rc = PreloaderHandshake(s, kPreloaderReady, kPreloaderReadyAnswer);
    if (rc != ZP4_SUCCESS)
        return rc;

    const uint8_t check = ImageCheckByte(image.Data, image.Length);
    // The preloader takes the length high byte first (the boot ROM low byte first).
    const uint8_t length[2] = {static_cast<uint8_t>(image.Length >> 8), static_cast<uint8_t>(image.Length)};
    rc = SIOWrite(s, length, sizeof length);
    if (rc != ZP4_SUCCESS)
        return rc;
    s.Clock->PauseMs(kBeforeSecondImageMs);
    rc = SIOWrite(s, image.Data, image.Length);
    if (rc != ZP4_SUCCESS)
        return rc;
    uint8_t byte = 0;
    if (!SIORxByte(s, CheckByteTimeoutMs(image.Length, kPreloaderChkRateBaud), &byte) || byte != check)
        return ZP4_ERR_PRELOADER_CRC;

    s.Clock->PauseMs(kBeforeVersionMailMs);
    SwVersion version;
    rc = MailReadSwVersion(s, &version);
    if (rc != ZP4_SUCCESS)
        return rc;
    rawLog.Restore();
    return ZP4_SUCCESS;
}

// Types without a preloader: the flash loader is the first-stage image; a mail moves it to
// Baudrate.
int BaudSwitchByMail(SessionContext &s, DownloadRawLog &rawLog)
{
    rawLog.Restore();
    const ProgramOptions &o = s.Options;
    const int32_t freq = SessionTargetFreq(s);
    uint32_t start = 0;
    if (freq == FREQ_20_736MHZ)
        start = kBootBaseBaud;
    else if (freq == FREQ_24MHZ || freq == FREQ_12MHZ)
        start = kScaled9600At12MHzBaud;
    int rc = ZP4_SUCCESS;
    if (start != 0) {
        rc = SIOSetBaudrate(s, start);
        if (rc != ZP4_SUCCESS)
            return rc;
        s.Clock->PauseMs(kBaudSwitchPauseMs);
    }
    // The version mail only greets the freshly started flash loader: whether it answered or
    // not, the baud switch follows, and its confirmation decides.
    SwVersion version;
    MailReadSwVersion(s, &version);
    if (MailSetBaudrate(s, o.Baudrate) != ZP4_SUCCESS)
        return ZP4_ERR_NO_ACKNOWLEDGE;
    s.Clock->PauseMs(kBaudSwitchPauseMs);
    const uint32_t final = freq == FREQ_24MHZ ? ScaledPreloaderRate(o.Baudrate, FREQ_24MHZ) : o.Baudrate;
    rc = SIOSetBaudrate(s, final);
    if (rc != ZP4_SUCCESS)
        return rc;
    s.Clock->PauseMs(kBaudSwitchPauseMs);
    return ZP4_SUCCESS;
}

} // namespace

uint32_t ScaledBootRate(uint32_t nominal, int32_t freq)
{
    const double r = nominal;
    switch (freq) {
    case FREQ_10_368MHZ:
        return nominal;
    case FREQ_20_736MHZ:
        return static_cast<uint32_t>(2 * r);
    case FREQ_24MHZ:
        return static_cast<uint32_t>(2 * r * kCrystal24000 / kCrystal20736);
    case FREQ_12MHZ:
        return static_cast<uint32_t>(r * kCrystal12000 / kCrystal10368);
    case FREQ_26MHZ:
        return static_cast<uint32_t>(2 * r * kCrystal26000 / kCrystal20736);
    default:
        return 0;
    }
}

uint32_t ScaledPreloaderRate(uint32_t baudrate, int32_t freq)
{
    const double r = baudrate;
    switch (freq) {
    case FREQ_10_368MHZ:
    case FREQ_20_736MHZ:
        return baudrate;
    case FREQ_24MHZ:
        return static_cast<uint32_t>(r * kCrystal24000 / kCrystal20736);
    case FREQ_12MHZ:
        return static_cast<uint32_t>(r * kCrystal12000 / kCrystal10368);
    case FREQ_26MHZ:
        return static_cast<uint32_t>(r * kCrystal26000 / kCrystal20736);
    default:
        return 0;
    }
}

uint8_t PreloaderBaudCode(uint32_t baudrate)
{
    for (const BaudCode &entry : kPreloaderBaudCodes)
        if (entry.Baudrate == baudrate)
            return entry.Code;
    return kUnlistedBaudCode;
}

bool TargetReachesBaudrate(uint32_t target, uint32_t baudrate)
{
    const TargetTypeRow *row = TargetTypeFacts(target);
    return row == nullptr || row->SecondStage == nullptr || PreloaderBaudCode(baudrate) != kUnlistedBaudCode;
}

std::string PreloaderBaudrates()
{
    std::string list;
    for (const BaudCode &entry : kPreloaderBaudCodes)
        list += (list.empty() ? "" : ", ") + std::to_string(entry.Baudrate);
    return list;
}

uint8_t ImageCheckByte(const uint8_t *data, size_t length)
{
    uint8_t check = 0;
    for (size_t i = 0; i < length; ++i)
        check ^= data[i];
    return check;
}

int DetectTargetFreq(SessionContext &s)
{
    uint8_t byte = 0;
    if (s.Options.TargetFreq != FREQ_AUTO_DETECT) {
        SIORxByte(s, kDiscardWaitMs, &byte);
        return ZP4_SUCCESS;
    }
    // The 26 MHz rate is never probed; a 26 MHz target needs its frequency given.
    for (int32_t freq = FREQ_10_368MHZ; freq <= FREQ_12MHZ; ++freq) {
        const int rc = SIOSetBaudrate(s, ScaledBootRate(kBootBaseBaud, freq));
        if (rc != ZP4_SUCCESS)
            return rc;
        if (SIORxByte(s, kDetectWaitMs, &byte) && byte == STX) {
            s.Found.TargetFreq = freq;
            return ZP4_SUCCESS;
        }
    }
    const int rc = SIOSetBaudrate(s, kBootBaseBaud);
    if (rc != ZP4_SUCCESS)
        return rc;
    SIORxByte(s, kDiscardWaitMs, &byte);
    return ZP4_SUCCESS;
}

int DownloadTargetCode(SessionContext &s)
{
    DownloadRawLog rawLog(s);
    ReportEvent(s, BEGIN_DOWNLOAD_FLASHLOADER_PROGRSS_EVENT);
    // No boot byte at any crystal's rate: the loader of an earlier run may still be there.
    if (!ValidFreq(SessionTargetFreq(s)))
        return FlashLoaderAlreadyRunning(s) ? ZP4_SUCCESS : ZP4_ERR_UNSUPPORTED_FREQUENCY;
    const TargetImage *first = FirstStageImage(s.Options.Target, SessionTargetFreq(s));
    if (first == nullptr)
        return ZP4_ERR_UNSUPPORTED_TARGET_FREQUENCY;
    int rc = TargetCodeUsable(s, first);
    if (rc == ZP4_SUCCESS)
        rc = TargetCodeUsable(s, SecondStageImage(s.Options.Target));
    if (rc != ZP4_SUCCESS)
        return rc;
    bool announced = false;
    rc = BootRomDownload(s, *first, &announced);
    if (rc == ZP4_ERR_NO_BOOT_MODE && !announced && FlashLoaderAlreadyRunning(s))
        return ZP4_SUCCESS;
    if (rc != ZP4_SUCCESS)
        return rc;
    if (const TargetImage *second = SecondStageImage(s.Options.Target))
        return PreloaderDownload(s, *second, rawLog);
    return BaudSwitchByMail(s, rawLog);
}

BootLockHold::BootLockHold(SessionContext &s) : held_(s.Options.ParallelBoot == 0)
{
    if (!held_)
        return;
    BootLock &lock = ProcessBootLock();
    lock.Mutex.Enter();
    lock.Owner = s.Options.SessionId;
    s.Clock->PauseMs(kBootLockSettleMs);
}

BootLockHold::~BootLockHold()
{
    if (!held_)
        return;
    BootLock &lock = ProcessBootLock();
    lock.Owner = 0;
    lock.Mutex.Leave();
}
