// Session log pieces, progress records and the console printer of ZP4.
#include "console_printer.h"
#include "error_codes.h"
#include "json_lines.h"
#include "log_text.h"
#include "session_report.h"
#include "tick.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace
{

// A session whose log goes to a temporary file and whose records are kept.
class ReportTest : public ::testing::Test
{
  protected:
    // A fatal assertion here makes gtest skip the test body but still run TearDown, so a test body
    // can rely on an open LogFile and a working callback.
    void SetUp() override
    {
        s_.LogFile = std::tmpfile();
        ASSERT_NE(s_.LogFile, nullptr);
        // Both ticks start at the present, so the first stamp counts from this point and fits the
        // six and five digits that TimeStampedLines matches.
        s_.LogStartTick = s_.LogLastTick = TickMs();
        s_.Options.MailLogSetup = kLogOn;
        s_.Options.SessionId = 0x12;
        s_.Options.ProgressCallBackFunc = [this](const ProgressRecord &r) {
            records_.push_back(r);
            // The text is copied during the call because the record holds only a pointer, which
            // may not outlive the callback. A null Text becomes "" since a std::string must not be
            // built from null, and one push per record keeps texts_[i] matched to records_[i].
            texts_.push_back(r.Text ? r.Text : "");
        };
    }
    void TearDown() override { CloseSessionLog(s_); }
    // Reads back through the same stream the session logs to, so it returns what has been logged
    // up to the moment of the call.
    std::string Log() { return FileText(s_.LogFile); }

    SessionRecord s_;
    std::vector<ProgressRecord> records_;
    std::vector<std::string> texts_;
};

TEST(ErrorCodeText, TableAndUnknownCodes)
{
    // Known codes give four digits, two blanks and the text; unknown ones give the plain number,
    // sign included. 49, 999 and 1007 sit just outside runs of known codes, so a table that grows
    // there has to change these rows. The wording is compared literally, odd phrases included.
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {0, "0000  Success"},
        {3, "0003  Not able to open serial communication port"},
        {31, "0031  CFI blocksize = 0 "}, // the trailing blank is part of the text
        {48, "0048  This type is not unsupported anymore"},
        {49, "UNKNOWN ERROR CODE 49"},
        {-1, "UNKNOWN ERROR CODE -1"},
        // The program's exit codes come from the same table (a stopped session's 1006).
        {1001, "1001  Error in arguments"},
        {1006, "1006  Terminated by user"},
        {999, "UNKNOWN ERROR CODE 999"},
        {1007, "UNKNOWN ERROR CODE 1007"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ErrorCodeText(c.code), c.text);
}

TEST(ProgressPercent, Values)
{
    // current is an absolute address, not a byte count: in the first row (0x2000 - 0x1000) * 100 /
    // 0x2000 = 50. In the 64 MiB row the product is 5033164800; wrapped to 32 bits it would be
    // 738197504 and the result 11 instead of 75.
    const struct {
        uint32_t start, size, current, percent;
    } cases[] = {
        {0x1000, 0x2000, 0x2000, 50},           // halfway
        {0x1000, 0x2000, 0x3000, 100},          // done
        {0x1000, 0, 0x1000, 0},                 // no size: 0, not a division by zero
        {0, 0x4000000, 0x3000000, 75},          // 64 MiB: (current - start) * 100 needs more than 32 bits
        {0x60000000, 0x100000, 0x60080000, 50}, // high addresses
    };
    for (const auto &c : cases)
        EXPECT_EQ(ProgressPercent(c.start, c.size, c.current), c.percent)
            << c.start << " " << c.size << " " << c.current;
}

TEST_F(ReportTest, TimeStampedLines)
{
    LogLine(s_, "OpenSIO(PortNumber=%d,Baudrate=%d)", 3, 9600);
    ReportEvent(s_, THREAD_BEGIN_EVENT);
    const std::string log = Log();
    // The match covers the whole log: each line begins with its line feed and nothing follows the
    // last one. Only the digits of the stamps are left open, because elapsed times differ from run
    // to run.
    const std::regex line(
        R"(^\n\[\d{6} \(\d{5}\)\] OpenSIO\(PortNumber=3,Baudrate=9600\))"
        R"(\n\[\d{6} \(\d{5}\)\] \(SessionId=00000012 ProgressMessage Event=THREAD_BEGIN_EVENT\)$)");
    EXPECT_TRUE(std::regex_match(log, line)) << log;
}

TEST_F(ReportTest, ProgressRecordAndLogLine)
{
    // The caller passes only start, size and current; the percentage is worked out on the way and
    // reaches both the callback, as p4, and the log line.
    ReportProgress(s_, PROGRAMMING_PROGRSS_EVENT, 0x1000, 0x2000, 0x2000);
    ASSERT_EQ(records_.size(), 1u);
    const ProgressRecord &r = records_[0];
    EXPECT_EQ(r.session, 0x12u);
    EXPECT_EQ(r.event, PROGRAMMING_PROGRSS_EVENT);
    EXPECT_EQ(r.p1, 0x1000u);
    EXPECT_EQ(r.p2, 0x2000u);
    EXPECT_EQ(r.p3, 0x2000u);
    EXPECT_EQ(r.p4, 50u);
    // The search text starts at the "]" that closes the time stamp, so the varying times do not
    // matter.
    EXPECT_NE(
        Log().find("] (SessionId=00000012 ProgressMessage Event=PROGRAMMING_PROGRSS_EVENT, Start=00001000, "
                   "Size=00002000, Current=00002000, Percent=50"),
        std::string::npos)
        << Log();
}

TEST_F(ReportTest, TextErrorCodeAndCrcLines)
{
    // Each of the three calls yields exactly one record, which is why the indexes below follow the
    // call order. The argument is an unsigned long because the format says %lX.
    ReportText(s_, "Hex file start address..: %08lX", 0x1234ul);
    ReportErrorCode(s_, 48);
    ReportCrc32Result(s_, 0xCAFEBABE, 0x12345678);
    ASSERT_EQ(records_.size(), 3u);
    EXPECT_EQ(records_[0].event, TEXT_STRING_PROGRESS_EVENT);
    EXPECT_EQ(texts_[0], "Hex file start address..: 00001234");
    EXPECT_EQ(records_[1].p1, 48u);
    EXPECT_EQ(records_[2].p1, 0xCAFEBABEu);
    EXPECT_EQ(records_[2].p2, 0x12345678u);
    const std::string log = Log();
    EXPECT_NE(
        log.find("] (SessionId=00000012 TEXT_STRING_PROGRESS_EVENT=Hex file start address..: 00001234)"),
        std::string::npos)
        << log;
    // The log shows the code in hexadecimal, so 48 appears as 00000030, while the record keeps the
    // plain number.
    EXPECT_NE(
        log.find(
            "] (SessionId=00000012 ProgressMessage Event=ERROR_CODE_PROGRESS_EVENT, ErrorCode=00000030)"),
        std::string::npos)
        << log;
    EXPECT_NE(
        log.find(
            "] (SessionId=00000012 ProgressMessage Event=CRC32_RESULT_PROGRESS_EVENT, TargetCrc=CAFEBABE "
            "FileCrc=12345678)"),
        std::string::npos)
        << log;
}

TEST_F(ReportTest, NothingIsLoggedWithoutLogOn)
{
    // This assignment replaces the kLogOn set in SetUp. A setting that is not zero but lacks that
    // bit must still leave the log empty, header included.
    s_.Options.MailLogSetup = kDontLogLargeData;
    WriteLogHeader(s_);
    ReportEvent(s_, THREAD_BEGIN_EVENT);
    EXPECT_EQ(Log(), "");
    // WriteLogHeader makes no record, so the single one comes from ReportEvent.
    EXPECT_EQ(records_.size(), 1u); // the callback still gets the event
}

TEST_F(ReportTest, LogPiecesAreCutAt511Characters)
{
    // Of 2000 characters 511 remain and the other 1489 are dropped without any mark. The exact
    // comparison also shows that LogPrintf adds neither a time stamp nor a line feed of its own.
    const std::string big(2000, 'x');
    LogPrintf(s_, "%s", big.c_str());
    EXPECT_EQ(Log(), std::string(511, 'x'));
}

TEST_F(ReportTest, HeaderShowsTheSessionOptions)
{
    ProgramOptions &o = s_.Options;
    o.MailLogSetup = kLogOn | kDontLogLargeData;
    // The verify flag and the reset mode share one number, here 5, and the header has to name both
    // parts separately.
    o.OptionalConfig.ResetMode = kVerifyOnlyBit | POWER_OFF_RESET_MODE;
    o.OnlyProgramInUseRegions = 7;
    o.Target = 20;
    o.TargetFreq = 9;
    o.ReadBackBinFileName = "Out.bin";
    o.ReadBackSize = 0x801;
    // Each entry is a command, an address and a value. Command 9 is not a known one and is left
    // out: in the expected text the RD16 entry runs straight into the closing rule.
    o.PatchCode = {{WR32, 0xFF0054, 0x47}, {RD16, 0xFF4800, 0}, {9, 1, 2}};
    WriteLogHeader(s_);
    const std::string log = Log();
    // Blanks count in these pieces: "Out.bin" is padded to 12 characters and some lines end in a
    // blank. ReadBackStartAddress is not set above, so its zero is the default. Each piece is
    // searched for on its own, so their order is not checked.
    const char *const lines[] = {
        "\n MailLogSetup.............: 00000005 (LogOn) (DontLogLargeData) ",
        "\n OptionalConfig.ResetMode.: 00000005 (POWER_OFF_RESET_MODE) (VERIFY FLASH/HEXFILE) ",
        "\n OnlyProgramInUseRegions..: 7  (## Unknown method ##)",
        "\n Target...................: 20 (## UNKNOWN TARGET TYPE! ##)",
        "\n TargetFreq...............: ## UNKNOWN !! ##",
        "\n ReadBackBinFileName......: Out.bin     \n ReadBackStartAddress.....: 0x00000000"
        "\n ReadBackSize.............: 0x00000801",
        "\n PatchCode................:  \n                            WR32(00FF0054,00000047)"
        "\n                            "
        "RD16(00FF4800,00000000)\n================================================================",
    };
    for (const char *line : lines)
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n---\n" << log;
}

TEST(ConsolePrinter, EventOutput)
{
    // The fields are session, event, p1 to p4 and Text. The percentage is printed from p4 as
    // given, padded to three digits. The leading \r or \n is part of the result, and ConsoleLines
    // later decides what becomes of it; an event with nothing to show gives an empty string.
    const struct {
        ProgressRecord record;
        const char *text;
    } cases[] = {
        {{0, PROGRAMMING_PROGRSS_EVENT, 0x1000, 0x2000, 0x2000, 50, nullptr},
         "\rPROGRESS : 00001000,00002000,00002000 (050)"},
        {{0, ERASE_SECTOR_PROGRESS_EVENT, 0, 0x100, 0x10, 6, nullptr},
         "\rPROGRESS : 00000000,00000100,00000010 (006)"},
        {{0, CRC32_RESULT_PROGRESS_EVENT, 0xCAFEBABE, 0x1234, 0, 0, nullptr},
         "\rCRC32 RESULT TgCrc32=CAFEBABE FileCrc32=00001234"},
        {{0, BEGIN_ERASE_PROGRESS_EVENT, 0, 0, 0, 0, nullptr}, "\nBEGIN ERASE\n"},
        {{0, TEXT_STRING_PROGRESS_EVENT, 0, 0, 0, 0, "VERIFICATION OK"}, "\nVERIFICATION OK"},
        {{0, ERROR_CODE_PROGRESS_EVENT, 48, 0, 0, 0, nullptr},
         "\nERROR CODE : 0048  This type is not unsupported anymore"},
        {{0, TARGET_NOT_BOOT_MODE_PROGRESS_EVENT, 0, 0, 0, 0, nullptr}, "\nTARGET NOT BOOT MODE"},
        {{0, DUMMY_PROGRSS_EVENT, 0, 0, 0, 0, nullptr}, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ConsoleText(c.record), c.text);
}

// The same events as lines on a terminal and on a pipe: nothing is lost or doubled, a leading
// line feed only ends a line still open, and each line ends with its own line feed.
TEST(ConsoleLines, TerminalAndPipe)
{
    // The lone "\n" is the interesting event: "CRC32 OK" has already ended its line, so it prints
    // an empty line, and the line feed before "Time" then adds no second one.
    const struct {
        const char *text;
        bool progress;
    } events[] = {
        {"\nTHREAD BEGIN", false},
        {"\nBEGIN PROGRAMMING\n", false},
        {"\rPROGRESS : 00000000,00000200,00000000 (000)", true},
        {"\rPROGRESS : 00000000,00000200,00000100 (050)", true},
        {"\rCRC32 RESULT TgCrc32=00000001 FileCrc32=00000001", false},
        {"\nCRC32 OK", false},
        {"\n", false},
        {"\nTime :3 Sec", false},
    };
    // On a terminal a progress line stays open, so the next \r draws over it, and the CRC32 result
    // replaces the last progress line. On a pipe the \r is dropped and every progress line gets
    // its own line feed. The very first line feed is kept in both.
    const struct {
        bool terminal;
        const char *out;
    } cases[] = {
        {true,
         "\nTHREAD BEGIN\nBEGIN PROGRAMMING\n\rPROGRESS : 00000000,00000200,00000000 (000)"
         "\rPROGRESS : 00000000,00000200,00000100 (050)\rCRC32 RESULT TgCrc32=00000001 FileCrc32=00000001\n"
         "CRC32 OK\n\nTime :3 Sec\n"},
        {false,
         "\nTHREAD BEGIN\nBEGIN PROGRAMMING\nPROGRESS : 00000000,00000200,00000000 (000)\n"
         "PROGRESS : 00000000,00000200,00000100 (050)\nCRC32 RESULT TgCrc32=00000001 FileCrc32=00000001\n"
         "CRC32 OK\n\nTime :3 Sec\n"},
    };
    for (const auto &c : cases) {
        std::FILE *f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        {
            // The inner block destroys lines before the file is read, so anything written at its
            // end is included. The stream stays open and is closed by the test.
            ConsoleLines lines(f, c.terminal);
            for (const auto &e : events)
                lines.Write(e.text, e.progress);
        }
        // C requires a repositioning call between writing and reading on one stream, so this does
        // more than return to the start.
        std::rewind(f);
        std::string out;
        for (int ch = std::fgetc(f); ch != EOF; ch = std::fgetc(f))
            out.push_back(static_cast<char>(ch));
        std::fclose(f);
        EXPECT_EQ(out, c.out) << (c.terminal ? "terminal" : "pipe");
    }
}

TEST(ConsolePrinter, KeepsErrorCodeAndEnd)
{
    ConsolePrinter printer;
    // Until a result arrives the code is an error, so a run that ends without reporting one cannot
    // pass for a success.
    EXPECT_EQ(printer.ErrorCode(), ZP4_ERR_THREAD_STARTUP); // no result reported yet
    ::testing::internal::CaptureStdout();
    printer({0, THREAD_BEGIN_EVENT, 0, 0, 0, 0, nullptr});
    EXPECT_FALSE(printer.Ended());
    printer({0, ERROR_CODE_PROGRESS_EVENT, 3, 0, 0, 0, nullptr});
    // The end event comes after the error code and must not overwrite it: 3 is still expected
    // below.
    printer({0, THREAD_END_EVENT, 0, 0, 0, 0, nullptr});
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(printer.Ended());
    EXPECT_TRUE(printer.HasErrorCode());
    EXPECT_EQ(printer.ErrorCode(), 3);
}

TEST(JsonLines, StringsStayValidJson)
{
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {"Success", "\"Success\""},
        {"say \"hi\" \\ there", "\"say \\\"hi\\\" \\\\ there\""},
        {"line\nfeed\rand\ttab", "\"line\\nfeed\\rand\\ttab\""},
        {std::string("nul\0and\x01\x7F", 9), "\"nul\\u0000and\\u0001\\u007F\""},
        // Valid UTF-8 goes through; a chip's stray bytes are escaped one by one.
        {"Gr\xC3\xBC\xC3\x9F", "\"Gr\xC3\xBC\xC3\x9F\""},
        {"\xFF\xC3", "\"\\u00FF\\u00C3\""},
        {"\xE0\x80\xAF", "\"\\u00E0\\u0080\\u00AF\""}, // over-long form
        {"\xED\xA0\x80", "\"\\u00ED\\u00A0\\u0080\""}, // surrogate
    };
    for (const auto &c : cases)
        EXPECT_EQ(JsonString(c.text), c.json) << c.text;
    // Unlike ErrorCodeText, ErrorText leaves out the leading number of a known code; an unknown
    // code still carries its number in the message.
    EXPECT_EQ(ErrorText(0), "Success");
    EXPECT_EQ(ErrorText(3), "Not able to open serial communication port");
    EXPECT_EQ(ErrorText(77), "UNKNOWN ERROR CODE 77");
}

} // namespace
