// The flash engine's steps in process, against a scripted target (scripted_target.h): each
// step's main path, and what a refused request, an answer cut short, a wrong CRC and silence
// do at each request a step makes: the error code, the repeats and the log lines that tell
// why. The target's clock moves on instead of sleeping, so the documented time-outs are
// checked on it.

#include "error_codes.h"
#include "flash_info.h"
#include "hexfile.h"
#include "log_text.h"
#include "pcmails.h"
#include "program_image.h"
#include "run_steps.h"
#include "runsession.h"
#include "scripted_target.h"
#include "session_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{

using namespace engine_test;

constexpr uint32_t kFlashStart = 0xBE000000; // where the MIPS type's flash loader maps its flash
constexpr uint32_t kFlashSize = 0x10000;
constexpr uint32_t kSectorSize = 0x1000;
constexpr uint32_t kMipsIdBase = 0xBFE02800;
constexpr uint32_t kMailTimeoutMs = 700;
constexpr uint32_t kEraseTimeoutMs = 5000;
constexpr uint32_t kCrcTimeoutMs = 5000; // ranges below 64 KiB
constexpr const char *kRetransmit = "## Retransmit Request ##";

Bytes Pattern(size_t length, uint8_t seed)
{
    Bytes b(length);
    for (size_t i = 0; i < length; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// The image a HEX file with these runs (offset from start, bytes) gives: 0xFF between them.
std::shared_ptr<hexfile::HexImage> ImageOf(uint32_t start,
                                           const std::vector<std::pair<uint32_t, Bytes>> &runs)
{
    auto image = std::make_shared<hexfile::HexImage>();
    image->StartAddress = start;
    for (const auto &run : runs)
        image->Size = std::max<uint32_t>(image->Size, run.first + static_cast<uint32_t>(run.second.size()));
    const size_t bytes = image->Size + hexfile::kImageSpareBytes;
    image->Data.reset(new uint8_t[bytes]);
    std::fill(image->Data.get(), image->Data.get() + bytes, 0xFF);
    image->InUse.reset(new uint8_t[image->InUseBytes()]());
    for (const auto &run : runs)
        for (size_t i = 0; i < run.second.size(); ++i) {
            const size_t at = run.first + i;
            image->Data[at] = run.second[i];
            image->InUse[at / 8] = static_cast<uint8_t>(image->InUse[at / 8] | 1u << (at % 8));
        }
    return image;
}

size_t Count(const std::string &text, const std::string &piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

// One session on COM5 of a scripted target, by default of the MIPS QSPI type. The image fills
// the first 4 KiB from the flash start and 0x300 bytes from 0x2000 on; for the QSPI flash's
// 4 KiB sectors that is sector 0, the start of sector 2, and sector 1 between them.
struct EngineRun {
    FakeClock clock;
    ScriptedTarget target;
    SessionContext s;
    Bytes run0 = Pattern(kSectorSize, 0x11);
    Bytes run2 = Pattern(0x300, 0x5C);
    std::shared_ptr<hexfile::HexImage> image;
    std::string readBackPath;

    explicit EngineRun(uint32_t flashStart = kFlashStart)
        : target(clock, flashStart, kFlashSize, kSectorSize),
          image(ImageOf(flashStart, {{0, run0}, {0x2000, run2}}))
    {
        s.Link = &target;
        s.Clock = &clock;
        s.LogFile = std::tmpfile();
        ProgramOptions &o = s.Options;
        o.MailLogSetup = kLogOn;
        o.Target = SC14MIPS_QSPI_FLASH_BMC;
        o.TargetFreq = FREQ_10_368MHZ;
        o.Baudrate = 921600;
        o.OnlyProgramInUseRegions = SECTOR_ERASE_METHOD;
        o.OptionalConfig.ResetMode = DO_NOT_RESET_MODE;
        o.Comport = 5;
        StartSessionLog(s);
        EXPECT_TRUE(OpenSIOPort(s, o, 9600));
        target.SetMemory(kMipsIdBase, {'M', 'I', 'P', 0, 'B', 'Q', '4', '8'});

        o.IntelHexFileName = "engine.hex"; // the shared image stands for it
        o.SharedImage = image;
    }
    ~EngineRun()
    {
        if (s.LogFile)
            std::fclose(s.LogFile);
        if (!readBackPath.empty())
            std::remove(readBackPath.c_str());
    }
    EngineRun(const EngineRun &) = delete;
    EngineRun &operator=(const EngineRun &) = delete;

    // What the flash holds where the image went, as the image has it (0xFF in the gap).
    Bytes ImageBytes() const { return Bytes(image->Data.get(), image->Data.get() + image->Size); }
    void FlashHoldsImage() { target.SetMemory(kFlashStart, ImageBytes()); }

    std::string Log() { return FileText(s.LogFile); }
    static std::string Event(uint32_t event) { return std::string("Event=") + ProgressEventName(event); }
};

// The engine's steps as the programming run calls them.
int Identify(EngineRun &r)
{
    return IdentifyAndConfigure(r.s, kFlashStart, r.image->Size);
}

int Program(EngineRun &r)
{
    // What the run has set from the image by then.
    r.s.Found.HexFileStartAddress = r.image->StartAddress;
    r.s.Found.HexFileSize = r.image->Size;
    FlashInfo info;
    const int rc = ReadFlashInfo(r.s, kFlashStart, *r.image, info);
    return rc != ZP4_SUCCESS ? rc : ProgramImage(r.s, info, *r.image);
}

int Verify(EngineRun &r)
{
    r.FlashHoldsImage();
    return VerifyImage(r.s);
}

// A file of the test's own: ctest runs the cases side by side.
std::string ReadBackPath()
{
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "." + test->name() + ".bin";
    std::replace(name.begin(), name.end(), '/', '_');
    return ::testing::TempDir() + name;
}

int ReadBackSector(EngineRun &r)
{
    r.FlashHoldsImage();
    r.readBackPath = ReadBackPath();
    r.s.Options.ReadBackBinFileName = r.readBackPath;
    r.s.Options.ReadBackStartAddress = kFlashStart;
    r.s.Options.ReadBackSize = kSectorSize;
    FlashInfo info;
    return ReadBack(r.s, info, 0);
}

int WholeRun(EngineRun &r)
{
    r.target.StartInBootRom();
    return RunSession(r.s);
}

// ---- main paths ----

TEST(EngineSteps, IdentifyReadsTheRegistersAndConfiguresTheQspiFlash)
{
    EngineRun r;
    EXPECT_EQ(Identify(r), ZP4_SUCCESS);
    const std::string log = r.Log();
    EXPECT_NE(log.find("DEVICE TYPE = MIP"), std::string::npos) << log;
    EXPECT_NE(log.find("CONFIG      = Q48"), std::string::npos) << log;
    EXPECT_EQ(r.target.Requests(READ_MEM8_REQ), 7); // +3 is not read
    EXPECT_EQ(r.target.Requests(WRITE_CONFIG_REQ), 1);
    EXPECT_NE(log.find("OffsetAddr=BE000000"), std::string::npos) << log;
}

// Every erase method on a flash that holds old bytes in sector 1 (between the image's runs)
// and in sector 2 (beside the image's second run).
struct EraseCase {
    const char *Name;
    uint32_t Method;
    int Code;
    bool Sector1Kept; // the old bytes between the runs survive
    int Erases;       // FLASH_ERASE_REQ sent
};

class EraseMethods : public ::testing::TestWithParam<EraseCase>
{
};

TEST_P(EraseMethods, ProgramsTheImageAndChecksItsCrc)
{
    const EraseCase &c = GetParam();
    EngineRun r;
    const Bytes old = Pattern(0x40, 0xA0);
    r.target.SetMemory(kFlashStart + 0x1800, old);
    r.target.SetMemory(kFlashStart + 0x2100, old);
    r.s.Options.OnlyProgramInUseRegions = c.Method;
    EXPECT_EQ(Program(r), c.Code);
    const std::string log = r.Log();
    EXPECT_EQ(r.target.Requests(FLASH_ERASE_REQ), c.Erases);
    EXPECT_EQ(r.target.Read(kFlashStart + 0x1800, 0x40) == old, c.Sector1Kept);
    if (c.Code == ZP4_SUCCESS) {
        EXPECT_EQ(r.target.Read(kFlashStart, kSectorSize), r.run0);
        EXPECT_EQ(r.target.Read(kFlashStart + 0x2000, 0x300), r.run2);
        EXPECT_EQ(Count(log, EngineRun::Event(CRC32_OK_PROGRESS_EVENT)), 1u) << log;
    } else {
        EXPECT_EQ(Count(log, EngineRun::Event(CRC32_ERROR_PROGRESS_EVENT)), 1u) << log;
        EXPECT_NE(log.find("Crc Error file="), std::string::npos) << log;
    }
    EXPECT_NE(log.find("Flash size..............: 00010000 bytes"), std::string::npos) << log;
    EXPECT_EQ(r.target.BadRequestFrames(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    EngineSteps, EraseMethods,
    ::testing::Values(
        // The whole chip at once: sector 1 goes too.
        EraseCase{"chip", CHIP_ERASE_METHOD, ZP4_SUCCESS, false, 1},
        // Only the sectors the image touches.
        EraseCase{"sector", SECTOR_ERASE_METHOD, ZP4_SUCCESS, true, 2},
        // Sector 0 reads erased already, so only the dirty sector 2 is erased.
        EraseCase{"patch", PATCH_ERASE_METHOD, ZP4_SUCCESS, true, 1},
        // Nothing erased: the old bytes of sector 2 show through and the CRC check finds them.
        EraseCase{"skip", SKIP_ERASE_METHOD, ZP4_ERR_CRC32_DATA, true, 0}),
    [](const ::testing::TestParamInfo<EraseCase> &row) { return std::string(row.param.Name); });

TEST(EngineSteps, VerifyComparesEachRunByCrc)
{
    EngineRun same;
    EXPECT_EQ(Verify(same), ZP4_SUCCESS);
    EXPECT_NE(same.Log().find("VERIFICATION OK"), std::string::npos);
    EXPECT_EQ(same.target.Requests(CALC_CRC32_REQ), 2); // one per in-use run

    EngineRun differs;
    differs.FlashHoldsImage();
    differs.target.SetMemory(kFlashStart + 0x2010, {0x00});
    EXPECT_EQ(VerifyImage(differs.s), ZP4_ERR_CRC32_DATA);
    const std::string log = differs.Log();
    EXPECT_NE(log.find("## VERIFICATION NOT OK ##"), std::string::npos) << log;
    EXPECT_NE(log.find("Address=BE002000 Length=00000300"), std::string::npos) << log;
    EXPECT_EQ(log.find("Address=BE000000"), std::string::npos) << log;
}

TEST(EngineSteps, ReadBackWritesTheRangeAndChecksItByCrc)
{
    EngineRun r;
    EXPECT_EQ(ReadBackSector(r), ZP4_SUCCESS);
    std::ifstream file(r.readBackPath, std::ios::binary);
    const Bytes got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, r.run0);
    EXPECT_EQ(r.target.Requests(READ_MEM16_REQ), 2); // 1024 words a request
    EXPECT_EQ(r.target.Requests(CALC_CRC32_REQ), 1);
    EXPECT_EQ(Count(r.Log(), EngineRun::Event(END_READ_BACK_PROGRSS_EVENT)), 1u);
}

// The two ways a download ends at the final rate: a mail switches the flash loader's rate,
// or the preloader switches and takes the flash loader at it.
struct RunType {
    const char *Name;
    uint32_t Target;
    uint32_t FlashStart;
    uint32_t IdBase;
    uint32_t BootRate;
    bool Preloader;
};

const RunType kRunTypes[] = {
    {"mips_baud_switch_mail", SC14MIPS_QSPI_FLASH_BMC, kFlashStart, kMipsIdBase, 115200, false},
    {"da14195_preloader", DA14195QSPI_FLASH_BMC, 0x60000000, 0x40103200, 9600, true},
};

// A session of the type, its target in the boot ROM.
struct TypedRun : EngineRun {
    explicit TypedRun(const RunType &type) : EngineRun(type.FlashStart)
    {
        s.Options.Target = type.Target;
        target.SetMemory(type.IdBase, {'1', '9', '5', 0x21, 'Q'});
        target.StartInBootRom(type.Preloader);
    }
};

class RunTypes : public ::testing::TestWithParam<RunType>
{
};

TEST_P(RunTypes, RunSessionDownloadsSwitchesTheRateAndPrograms)
{
    const RunType &type = GetParam();
    TypedRun r(type);
    const uint64_t start = r.clock.NowMs();
    EXPECT_EQ(RunSession(r.s), ZP4_SUCCESS);
    const std::string log = r.Log();
    EXPECT_EQ(r.target.Read(type.FlashStart, kSectorSize), r.run0);
    EXPECT_EQ(r.target.Read(type.FlashStart + 0x2000, 0x300), r.run2);
    EXPECT_EQ(Count(log, EngineRun::Event(TARGET_IN_BOOT_MODE_PROGRESS_EVENT)), 1u) << log;
    EXPECT_NE(log.find("New Pc Baudrate=" + std::to_string(type.BootRate)), std::string::npos) << log;
    EXPECT_EQ(r.target.Requests(SET_BAUDRATE_REQ), type.Preloader ? 0 : 1);
    ASSERT_FALSE(r.target.Rates().empty());
    EXPECT_EQ(r.target.Rates().back(), 921600u);
    EXPECT_EQ(Count(log, kRetransmit), 0u) << log;
    // The documented pauses (the boot lock's 100 ms, the 200 ms after the final ACK, ...) ran
    // on the session's clock.
    EXPECT_GE(r.clock.NowMs() - start, 300u);
}

INSTANTIATE_TEST_SUITE_P(EngineSteps, RunTypes, ::testing::ValuesIn(kRunTypes),
                         [](const ::testing::TestParamInfo<RunType> &row) {
                             return std::string(row.param.Name);
                         });

// The SC14480's internal flash, behind its flash control register.
constexpr uint32_t kInternalImageStart = 0x00100000;
constexpr uint32_t kFlashCtrl = 0xFF7400;

TEST(EngineSteps, InternalFlashIsProgrammedThroughItsControlRegister)
{
    EngineRun r(kInternalImageStart);
    r.s.Options.Target = SC14480_BMC;
    EXPECT_EQ(Program(r), ZP4_SUCCESS);
    EXPECT_EQ(r.target.Read(kInternalImageStart, kSectorSize), r.run0);
    EXPECT_EQ(r.target.Read(kInternalImageStart + 0x2000, 0x300), r.run2);
    // The info block after the programming: its first word, and the image start in 256-byte units.
    EXPECT_EQ(r.target.Read(0x000F0004, 4), Bytes({0x70, 0x50, 0x00, 0x00}));
    EXPECT_EQ(r.target.Read(0x000F000C, 4), Bytes({0x00, 0x10, 0x00, 0x00}));
    EXPECT_EQ(r.target.Read(kFlashCtrl, 2), Bytes({0x00, 0x00})); // left idle
    EXPECT_EQ(r.target.Requests(FLASH_ERASE_REQ), 0);
}

TEST(EngineSteps, AControlRegisterThatStaysBusyTimesOut)
{
    EngineRun r(kInternalImageStart);
    r.s.Options.Target = SC14480_BMC;
    r.target.HoldMemory(kFlashCtrl, {0x00, 0x01}); // erase busy, for ever
    const uint64_t start = r.clock.NowMs();
    EXPECT_EQ(Program(r), ZP4_ERR_FLASH_CTRL_TIMEOUT);
    EXPECT_GE(r.clock.NowMs() - start, kFlashCtrlBusyTimeoutMs);
    EXPECT_EQ(r.target.Requests(PROG_FLASH_REQ), 0);
}

// The line hangs up in the middle of the run: the step in hand ends at once without repeats,
// and the run ends with 4 and the port's failure, whatever step noticed it.
class LineFaults : public ::testing::TestWithParam<uint8_t>
{
};

TEST_P(LineFaults, EndTheRunWithThePortsFailure)
{
    const uint8_t primitive = GetParam();
    EngineRun r;
    r.target.HangUpAt(primitive);
    EXPECT_EQ(WholeRun(r), ZP4_ERR_WRITE_PORT);
    const std::string log = r.Log();
    EXPECT_EQ(Count(log, "## Port COM5 failed: the line hung up ##"), 1u) << log;
    EXPECT_EQ(Count(log, kRetransmit), 0u) << log;
    EXPECT_EQ(r.target.Requests(primitive), 1);
    ASSERT_FALSE(r.s.ErrorDetail.empty());
    const std::string &detail = r.s.ErrorDetail.back();
    EXPECT_EQ(detail.rfind("Port COM5", 0), 0u) << detail;
    EXPECT_NE(detail.find(" failed: the line hung up"), std::string::npos) << detail;
}

INSTANTIATE_TEST_SUITE_P(EngineSteps, LineFaults,
                         ::testing::Values(READ_SW_VERSION_REQ, READ_MEM8_REQ, FLASH_ERASE_REQ,
                                           PROG_FLASH_REQ, CALC_CRC32_REQ),
                         [](const ::testing::TestParamInfo<uint8_t> &row) {
                             std::string name = MailPrimitiveName(row.param);
                             name.erase(name.find_last_not_of(' ') + 1);
                             return name;
                         });

// ---- the boot ROM's faults ----

struct BootCase {
    const char *Name;
    const RunType &Type;
    BootFault Fault;
    int Code;
    ProgressEvent Event; // reported once
};

class BootFaults : public ::testing::TestWithParam<BootCase>
{
};

TEST_P(BootFaults, EndTheRunWithTheDownloadError)
{
    const BootCase &c = GetParam();
    TypedRun r(c.Type);
    r.target.SetBootFault(c.Fault);
    EXPECT_EQ(RunSession(r.s), c.Code);
    const std::string log = r.Log();
    EXPECT_EQ(Count(log, EngineRun::Event(c.Event)), 1u) << log;
    EXPECT_EQ(r.target.Requests(READ_SW_VERSION_REQ), 0);
}

const RunType &kMail = kRunTypes[0];
const RunType &kPreloader = kRunTypes[1];

INSTANTIATE_TEST_SUITE_P(
    EngineSteps, BootFaults,
    ::testing::Values(BootCase{"silent", kMail, BootFault::Silent, ZP4_ERR_NO_BOOT_MODE,
                               TARGET_NOT_BOOT_MODE_PROGRESS_EVENT},
                      BootCase{"no_ack", kMail, BootFault::NoAck, ZP4_ERR_DOWNLOAD_NO_ACK,
                               END_DOWNLOAD_FLASHLOADER_PROGRSS_EVENT},
                      BootCase{"wrong_check", kMail, BootFault::WrongCheck, ZP4_ERR_DOWNLOAD_WRONG_CHK,
                               END_DOWNLOAD_FLASHLOADER_PROGRSS_EVENT},
                      // The boot ROM's part went well: its end is reported before the preloader fails.
                      BootCase{"preloader_silent", kPreloader, BootFault::PreloaderSilent,
                               ZP4_ERR_PRELOADER_FAILED, END_DOWNLOAD_FLASHLOADER_PROGRSS_EVENT},
                      BootCase{"preloader_wrong_check", kPreloader, BootFault::PreloaderWrongCheck,
                               ZP4_ERR_PRELOADER_CRC, END_DOWNLOAD_FLASHLOADER_PROGRSS_EVENT}),
    [](const ::testing::TestParamInfo<BootCase> &row) { return std::string(row.param.Name); });

// ---- a fault at each request of each step ----

struct StepRequest {
    const char *Name;
    std::function<int(EngineRun &)> Step;
    uint8_t Primitive;
    uint32_t TimeoutMs;
    int RefusedCode;      // when the target refuses the request
    int LostCode;         // when no valid answer comes to any of the 3 sends
    int LostTransactions; // transactions that end without an answer before the step gives up
};

const StepRequest kStepRequests[] = {
    {"identify_read", Identify, READ_MEM8_REQ, kMailTimeoutMs, ZP4_ERR_NO_ACKNOWLEDGE,
     ZP4_ERR_COMMUNICATION_FAILED, 1},
    {"identify_config", Identify, WRITE_CONFIG_REQ, kMailTimeoutMs, ZP4_ERR_NO_ACKNOWLEDGE,
     ZP4_ERR_COMMUNICATION_FAILED, 1},
    {"program_flash_info", Program, READ_PROPRIETARY_DATA_REQ, kMailTimeoutMs, ZP4_ERR_NO_ACKNOWLEDGE,
     ZP4_ERR_COMMUNICATION_FAILED, 1},
    {"program_erase", Program, FLASH_ERASE_REQ, kEraseTimeoutMs, ZP4_ERR_NO_ACKNOWLEDGE,
     ZP4_ERR_COMMUNICATION_FAILED, 1},
    {"program_words", Program, PROG_FLASH_REQ, kMailTimeoutMs, ZP4_ERR_NO_ACKNOWLEDGE,
     ZP4_ERR_COMMUNICATION_FAILED, 1},
    {"program_crc", Program, CALC_CRC32_REQ, kCrcTimeoutMs, ZP4_ERR_NO_ACKNOWLEDGE,
     ZP4_ERR_COMMUNICATION_FAILED, 1},
    {"verify_crc", Verify, CALC_CRC32_REQ, kCrcTimeoutMs, ZP4_ERR_NO_ACKNOWLEDGE,
     ZP4_ERR_COMMUNICATION_FAILED, 1},
    {"read_back_words", ReadBackSector, READ_MEM16_REQ, kMailTimeoutMs, ZP4_ERR_NO_ACKNOWLEDGE,
     ZP4_ERR_COMMUNICATION_FAILED, 1},
    {"read_back_crc", ReadBackSector, CALC_CRC32_REQ, kCrcTimeoutMs, ZP4_ERR_NO_ACKNOWLEDGE,
     ZP4_ERR_COMMUNICATION_FAILED, 1},
    // Any answer to the version mail counts; the greeting after the download may go
    // unanswered, the one before the programming may not.
    {"run_version", WholeRun, READ_SW_VERSION_REQ, kMailTimeoutMs, ZP4_SUCCESS, ZP4_ERR_COMMUNICATION_FAILED,
     2},
    // A baud switch that is not confirmed ends the download with 2 whatever went wrong.
    {"run_baud_switch", WholeRun, SET_BAUDRATE_REQ, kMailTimeoutMs, ZP4_ERR_NO_ACKNOWLEDGE,
     ZP4_ERR_NO_ACKNOWLEDGE, 1},
};

struct FaultKind {
    const char *Name;
    MailFault Fault;
    const char *Line; // the log line each failed receive leaves; nullptr: none
};

const FaultKind kRefused = {"refused", MailFault::Refuse, nullptr};
// The faults a repeat can mend.
const FaultKind kLostAnswers[] = {
    {"short", MailFault::Short, ", a mail cut off) ##"},
    {"bad_crc", MailFault::BadCrc, "## RxMail error : MAIL_CRC_ERROR ##"},
    {"silence", MailFault::Silence, nullptr},
};

using StepFault = std::tuple<StepRequest, FaultKind>;

std::string StepFaultName(const ::testing::TestParamInfo<StepFault> &row)
{
    return std::string(std::get<0>(row.param).Name) + "_" + std::get<1>(row.param).Name;
}

class RequestFaults : public ::testing::TestWithParam<StepFault>
{
};

class RepeatedRequests : public ::testing::TestWithParam<StepFault>
{
};

// Every send of the request meets the fault: a refusal ends the step at once with its code,
// anything else is sent 3 times, each time-out as long as the primitive's.
TEST_P(RequestFaults, OnEverySendEndTheStep)
{
    const StepRequest &step = std::get<0>(GetParam());
    const FaultKind &kind = std::get<1>(GetParam());
    EngineRun r;
    r.target.AddFault(step.Primitive, kind.Fault, -1);
    const uint64_t start = r.clock.NowMs();
    const int rc = step.Step(r);
    const std::string log = r.Log();
    const bool refused = kind.Fault == MailFault::Refuse;
    EXPECT_EQ(rc, refused ? step.RefusedCode : step.LostCode) << log;
    const size_t lost = refused ? 0 : static_cast<size_t>(step.LostTransactions);
    EXPECT_EQ(Count(log, kRetransmit), 2 * lost) << log;
    if (kind.Line != nullptr) {
        EXPECT_NE(log.find(kind.Line), std::string::npos) << log;
    }
    if (kind.Fault == MailFault::Silence) {
        EXPECT_GE(r.clock.NowMs() - start, 3u * step.TimeoutMs * lost);
    }
    EXPECT_EQ(log.find("## RxMail error : MAIL_HEADER_ERROR"), std::string::npos) << log;
}

// Only the first send meets the fault: the repeat gets the answer and the step goes on.
TEST_P(RepeatedRequests, MendAFaultOnTheFirstSend)
{
    const StepRequest &step = std::get<0>(GetParam());
    const FaultKind &kind = std::get<1>(GetParam());
    EngineRun r;
    r.target.AddFault(step.Primitive, kind.Fault, 1);
    EXPECT_EQ(step.Step(r), ZP4_SUCCESS);
    const std::string log = r.Log();
    EXPECT_EQ(Count(log, kRetransmit), 1u) << log;
    if (kind.Line != nullptr) {
        EXPECT_EQ(Count(log, kind.Line), 1u) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Refused, RequestFaults,
                         ::testing::Combine(::testing::ValuesIn(kStepRequests), ::testing::Values(kRefused)),
                         StepFaultName);
INSTANTIATE_TEST_SUITE_P(Lost, RequestFaults,
                         ::testing::Combine(::testing::ValuesIn(kStepRequests),
                                            ::testing::ValuesIn(kLostAnswers)),
                         StepFaultName);
INSTANTIATE_TEST_SUITE_P(EngineSteps, RepeatedRequests,
                         ::testing::Combine(::testing::ValuesIn(kStepRequests),
                                            ::testing::ValuesIn(kLostAnswers)),
                         StepFaultName);

} // namespace
