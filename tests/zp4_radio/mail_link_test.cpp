// Mail transactions over a real pty: a scripted target on the master side answers each
// request with given bytes (split, delayed, corrupted or none), and the primitive operations
// must come out with the right result, the right number of sends and the log lines.

#include "error_codes.h"
#include "pcmails.h"
#include "pty_session.h"
#include "radio_test_util.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace radio_test;

// One write of the scripted target, gapMs after the previous one (or after the request).
struct Piece {
    // Slept before the write, on the real clock. Between pieces of one mail it decides whether the
    // receiver's 80 ms limit is met.
    uint32_t GapMs;
    Bytes Data;
};
using Reply = std::vector<Piece>; // empty: silence

// The target side of the pty: takes each request frame and plays the next reply.
class ScriptedTarget
{
  public:
    // Starts playing at once. The descriptor stays the property of the PtySession, which has to
    // outlive this object. Replies are used in order, one for each request frame, and a resent
    // request takes the next one as well.
    ScriptedTarget(int master, std::vector<Reply> replies) : master_(master), replies_(std::move(replies))
    {
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedTarget() { Stop(); }

    // Can be called more than once: tests call it before looking at the requests and the
    // destructor calls it again, where joinable() skips the second join. A reply being played is
    // finished first.
    void Stop()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    std::vector<Bytes> Requests()
    {
        // Returns a copy under the lock, because the target thread may still be adding requests.
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    void Run()
    {
        // Keeps bytes across reads, as one read may bring part of a frame or several frames.
        Bytes pending;
        size_t next = 0;
        while (!stop_) {
            pollfd p{master_, POLLIN, 0};
            // The 5 ms limit keeps the loop looking at stop_ while the line is idle.
            if (poll(&p, 1, 5) == 1 && (p.revents & POLLIN)) {
                uint8_t buf[4096];
                const ssize_t n = read(master_, buf, sizeof buf);
                if (n > 0)
                    pending.insert(pending.end(), buf, buf + n);
            }
            // Frames from the PC: 0x46, length, payload, 2 CRC bytes.
            while (pending.size() >= 3 && pending.size() >= 5u + (pending[1] | pending[2] << 8)) {
                // For 46 01 00 0D AD D1 the length is 1, so the frame takes 1 + 5 = 6 bytes and
                // the payload kept is the single byte 0D. The CRC is skipped without being
                // checked.
                const size_t len = pending[1] | pending[2] << 8;
                {
                    // Held only for the push and not while a reply plays, since Play sleeps and
                    // would block Requests().
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(Slice(pending, 3, 3 + len));
                }
                pending.erase(pending.begin(), pending.begin() + static_cast<long>(len + 5));
                // Once the replies are used up, further requests are recorded but get silence. The
                // time-out cases rely on this.
                if (next < replies_.size())
                    Play(replies_[next++]);
            }
        }
    }
    void Play(const Reply &reply)
    {
        for (const Piece &piece : reply) {
            std::this_thread::sleep_for(std::chrono::milliseconds(piece.GapMs));
            ssize_t done = 0;
            // write may take only part of a long mail, so the rest is sent in further rounds.
            while (done < static_cast<ssize_t>(piece.Data.size())) {
                const ssize_t n = write(master_, piece.Data.data() + done, piece.Data.size() - done);
                if (n <= 0)
                    return;
                done += n;
            }
        }
    }

    int master_;
    std::vector<Reply> replies_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Bytes> requests_;
    std::thread thread_;
};

class MailLink : public ::testing::Test
{
  protected:
    // A fatal failure here makes GoogleTest skip the test body, so no test runs on a pty that did
    // not open.
    void SetUp() override { ASSERT_TRUE(pty_.Ok()); }
    std::string Log() { return pty_.Log(); }
    // Counts occurrences of a non-empty text. The search resumes one character after each hit, so
    // overlapping matches count too.
    static size_t Count(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    }

    // Has to stay the first member: s_ and master_ below are initialised from it in declaration
    // order.
    PtySession pty_;
    SessionContext &s_ = pty_.s;
    const int master_ = pty_.Master();
};

Reply Once(const Bytes &bytes)
{
    return {{0, bytes}};
}

Bytes Cfm(Bytes payload)
{
    return Frame(payload);
}

// Addressed confirmation: number, address 0x1000, count, status.
Bytes AddressedCfm(uint8_t primitive, uint8_t status, uint16_t count = 1)
{
    // Address and count go low byte first, so a count of 0x0400 is sent as 00 04. The payload has
    // 8 bytes and the whole frame 13.
    return Frame({primitive, 0x00, 0x10, 0x00, 0x00, static_cast<uint8_t>(count),
                  static_cast<uint8_t>(count >> 8), status});
}

struct TransactCase {
    const char *Name;
    std::function<int(SessionContext &)> Operation;
    std::vector<Reply> Replies;
    int Result;
    // Counts the first send as well, so 3 means two resends.
    size_t Sends;
    std::vector<const char *> LogLines; // each must appear in the log
};

// At namespace scope because the operations run after TransactCases() has returned, when a local
// word would be gone.
const uint16_t kWord = 0xBEEF;

std::vector<TransactCase> TransactCases()
{
    // Expects a confirmation with address 0x1000 and count 1. Most cases use this operation and
    // vary only the answer.
    const auto write16 = [](SessionContext &s) { return MailWriteMem16(s, 0x1000, 1, &kWord); };
    const auto erase = [](SessionContext &s) { return MailFlashErase(s, 0x1000, 0x30, 700); };
    const auto jump = [](SessionContext &s) { return MailJumpToAddr(s, 0x20000, 700); };
    const auto baud = [](SessionContext &s) { return MailSetBaudrate(s, 115200); };
    // Two words need four data bytes. The short answer announces 2 but carries only one word, so
    // it must fail and not leave the second word unset.
    const auto read16 = [](SessionContext &s) {
        uint16_t w[2];
        return MailReadMem16(s, 0x1000, 2, w);
    };
    const Bytes good = AddressedCfm(WRITE_MEM16_CFM, 1);
    Bytes badCrc = good;
    // Inverts the CRC's last byte and leaves the header intact, so the mail fails at the CRC check
    // and not earlier.
    badCrc.back() ^= 0xFF;
    // An intact answer with a bad status, a wrong primitive or too little data ends the
    // transaction after one send. Damaged mails and silence lead to a resend, with three sends at
    // most. A confirmation for other fields is dropped and the wait goes on, so the right one 30
    // ms later still counts for the first send. Erase and jump also succeed on another primitive,
    // which a write does not. In the 200 ms case the rest starts with an address byte, 0x00, hence
    // the header error.
    return {
        {"answer at once", write16, {Once(good)}, ZP4_SUCCESS, 1, {"WRITE_MEM16_CFM Addr=00001000"}},
        {"failure status is not repeated",
         write16,
         {Once(AddressedCfm(WRITE_MEM16_CFM, 0))},
         ZP4_ERR_NO_ACKNOWLEDGE,
         1,
         {}},
        {"wrong primitive", write16, {Once(AddressedCfm(PROG_FLASH_CFM, 1))}, ZP4_ERR_NO_ACKNOWLEDGE, 1, {}},
        {"status answer too short", baud, {Once(Cfm({SET_BAUDRATE_CFM}))}, ZP4_ERR_NO_ACKNOWLEDGE, 1, {}},
        {"baud rate accepted",
         baud,
         {Once(Cfm({SET_BAUDRATE_CFM, 1}))},
         ZP4_SUCCESS,
         1,
         {"SET_BAUDRATE_CFM Cfm=01 "}},
        {"erase answered by another primitive", erase, {Once(Cfm({WRITE_MEM16_CFM, 0}))}, ZP4_SUCCESS, 1, {}},
        {"erase failure status",
         erase,
         {Once(Cfm({FLASH_ERASE_CFM, 0, 0x10, 0, 0, 0}))},
         ZP4_ERR_NO_ACKNOWLEDGE,
         1,
         {}},
        {"jump answered by another primitive", jump, {Once(Cfm({SET_BAUDRATE_CFM, 0}))}, ZP4_SUCCESS, 1, {}},
        {"jump failure status", jump, {Once(Cfm({JUMP_TO_ADDR_CFM, 0}))}, ZP4_ERR_NO_ACKNOWLEDGE, 1, {}},
        {"read answer shorter than its data",
         read16,
         {Once(Cfm({READ_MEM16_CFM, 0, 0x10, 0, 0, 2, 0, 1, 0}))},
         ZP4_ERR_NO_ACKNOWLEDGE,
         1,
         {}},
        // One request has one confirmation: the stray byte after it does not cost a resend.
        {"stray byte after a good answer", write16, {Once(Concat(good, {0x55}))}, ZP4_SUCCESS, 1, {}},
        // A confirmation of this primitive for other fields answers another request.
        {"confirmation for another count, then the right one",
         write16,
         {{{0, AddressedCfm(WRITE_MEM16_CFM, 1, 2)}, {30, good}}},
         ZP4_SUCCESS,
         1,
         {"WRITE_MEM16_CFM Addr=00001000, Lg=0002", "\n## Stale confirmation dropped ## "}},
        {"only confirmations for another count",
         write16,
         {Once(AddressedCfm(WRITE_MEM16_CFM, 1, 2)), Once(AddressedCfm(WRITE_MEM16_CFM, 1, 2)),
          Once(AddressedCfm(WRITE_MEM16_CFM, 1, 2))},
         ZP4_ERR_COMMUNICATION_FAILED,
         3,
         {"## Stale confirmation dropped ##"}},
        {"split answer, gaps under 80 ms",
         write16,
         {{{0, Slice(good, 0, 3)}, {40, Slice(good, 3, 8)}, {40, Slice(good, 8, good.size())}}},
         ZP4_SUCCESS,
         1,
         {}},
        {"split answer, gap over 80 ms",
         write16,
         {{{0, Slice(good, 0, 4)}, {200, Slice(good, 4, good.size())}}, Once(good)},
         ZP4_SUCCESS,
         2,
         {"\n## RxMail error : MAIL_HEADER_ERROR ## components\\pcmails\\pcmails",
          "\n## Retransmit Request ## "}},
        {"garbage, then a good answer",
         write16,
         {Once({0x00}), Once(good)},
         ZP4_SUCCESS,
         2,
         {"MAIL_HEADER_ERROR", "## Retransmit Request ##"}},
        {"bad CRC every time",
         write16,
         {Once(badCrc), Once(badCrc), Once(badCrc)},
         ZP4_ERR_COMMUNICATION_FAILED,
         3,
         {"\n## RxMail error : MAIL_CRC_ERROR ## "}},
        {"length 2056 announced",
         write16,
         {Once({0x46, 0x08, 0x08}), Once(good)},
         ZP4_SUCCESS,
         2,
         {"MAIL_LENGTH_ERROR"}},
        {"silence", write16, {}, ZP4_ERR_COMMUNICATION_FAILED, 3, {}},
    };
}

TEST_F(MailLink, TransactionsEndWithTheirResultAndSends)
{
    for (const TransactCase &c : TransactCases()) {
        SCOPED_TRACE(c.Name);
        pty_.ClearLog();
        // Clears a half-received mail; otherwise the first bytes of the next case could be taken
        // as its continuation.
        s_.MailRx = MailRxState();
        PortSetRate(s_.Port, 115200); // purge what a case left behind
        // A new target for each case starts again at the first reply. Its destructor runs before
        // the next target is made, so two threads never read the same master.
        ScriptedTarget target(master_, c.Replies);
        EXPECT_EQ(c.Operation(s_), c.Result);
        // Joined before the requests are counted, so a reply still being played cannot spill into
        // the next case.
        target.Stop();
        const std::vector<Bytes> requests = target.Requests();
        EXPECT_EQ(requests.size(), c.Sends);
        for (const Bytes &r : requests)
            EXPECT_EQ(r, requests.front()) << "a repeat is the same request";
        const std::string log = Log();
        for (const char *line : c.LogLines)
            EXPECT_NE(log.find(line), std::string::npos) << line << "\nlog:" << log;
        // Every send after the first logs one notice, so a transaction answered at once must log
        // none.
        EXPECT_EQ(Count(log, "## Retransmit Request ##"), c.Sends - 1) << log;
    }
}

TEST_F(MailLink, RequestsCarryTheirFieldsAndAnswersTheirData)
{
    // The replies stand in the order of the calls below, one for each. A single resend would shift
    // all later answers, which the count of six requests would also show.
    ScriptedTarget target(
        master_, {
                     Once(Cfm({READ_MEM16_CFM, 0x00, 0x50, 0xFF, 0x00, 0x02, 0x00, 0x34, 0x12, 0xCD, 0xAB})),
                     Once(Cfm({CALC_CRC32_CFM, 0, 0, 0, 0x60, 0, 0, 0x14, 0, 0x26, 0x39, 0xF4, 0xCB})),
                     Once(Cfm({READ_SW_VERSION_CFM, 2, 67, 7})),
                     Once(Cfm({READ_PROPRIETARY_DATA_CFM, 0, 0x50, 0x68, 0xEF, 0x17, 0x40, 0, 0, 0x80, 0, 0,
                               0x10, 0, 0})),
                     Once(AddressedCfm(PROG_FLASH_CFM, 1, 3)),
                     Once(Cfm({WRITE_CONFIG_CFM, 1})),
                 });
    uint16_t words[2] = {};
    ASSERT_EQ(MailReadMem16(s_, 0xFF5000, 2, words), ZP4_SUCCESS);
    // The data bytes 34 12 CD AB are two words, each low byte first.
    EXPECT_EQ(words[0], 0x1234);
    EXPECT_EQ(words[1], 0xABCD);
    uint32_t crc = 0;
    ASSERT_EQ(MailCalcCrc32(s_, 0x60000000, 0x140000, &crc), ZP4_SUCCESS);
    EXPECT_EQ(crc, 0xCBF43926u);
    SwVersion version;
    ASSERT_EQ(MailReadSwVersion(s_, &version), ZP4_SUCCESS);
    EXPECT_EQ(version.Version, 2);
    EXPECT_EQ(version.Revision, 67);
    EXPECT_EQ(version.FlashLoaderId, 7);
    ProprietaryData data;
    ASSERT_EQ(MailReadProprietaryData(s_, &data), ZP4_SUCCESS);
    // Read from the bytes 17 40 behind the manufacturer byte EF. The sizes follow as 32-bit
    // values: 00 00 80 00 is 0x800000 and 00 10 00 00 is 0x1000.
    EXPECT_EQ(data.DeviceId(), 0x4017);
    EXPECT_EQ(data.TotalSize(), 0x800000u);
    EXPECT_EQ(data.SectorSize(), 0x1000u);
    const uint16_t prog[3] = {0x1111, 0x2222, 0x3333};
    // The answer repeats address 0x1000 and count 3. With other values it would be dropped as
    // stale.
    ASSERT_EQ(MailProgFlash(s_, 0x1000, 3, prog), ZP4_SUCCESS);
    ASSERT_EQ(MailWriteConfig(s_, 0xAAAA, 0x5554, 0x60000000, 3), ZP4_SUCCESS);
    target.Stop();

    const std::vector<Bytes> requests = target.Requests();
    // Has to be fatal, because the checks below index six entries.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(requests[0], (Bytes{READ_MEM16_REQ, 0x00, 0x50, 0xFF, 0x00, 0x02, 0x00}));
    EXPECT_EQ(requests[1], (Bytes{CALC_CRC32_REQ, 0, 0, 0, 0x60, 0, 0, 0x14, 0}));
    EXPECT_EQ(requests[2], (Bytes{READ_SW_VERSION_REQ}));
    EXPECT_EQ(requests[3], (Bytes{READ_PROPRIETARY_DATA_REQ, 0}));
    EXPECT_EQ(requests[4], (Bytes{PROG_FLASH_REQ, 0, 0x10, 0, 0, 3, 0, 0x11, 0x11, 0x22, 0x22, 0x33, 0x33}));
    // The call's arguments keep their order in the mail: three 32-bit values, low byte first, then
    // the config byte.
    EXPECT_EQ(requests[5], (Bytes{WRITE_CONFIG_REQ, 0xAA, 0xAA, 0, 0, 0x54, 0x55, 0, 0, 0, 0, 0, 0x60, 3}));
}

TEST_F(MailLink, EraseAndCrcTimesAccumulate)
{
    // The answers are delayed by 120 ms and 60 ms, which gives each counter its own lower bound.
    ScriptedTarget target(master_, {{{120, Cfm({FLASH_ERASE_CFM, 0, 0, 0, 0, 1})}},
                                    {{60, Cfm({CALC_CRC32_CFM, 0, 0, 0, 0, 0, 1, 0, 0, 1, 2, 3, 4})}}});
    ASSERT_EQ(MailFlashErase(s_, 0, 0x10, 5000), ZP4_SUCCESS);
    uint32_t crc = 0;
    ASSERT_EQ(MailCalcCrc32(s_, 0, 0x100, &crc), ZP4_SUCCESS);
    EXPECT_GE(s_.AccEraseTimeMs, 120u);
    EXPECT_GE(s_.AccCrcTimeMs, 60u);
    // Shows that the two times are kept apart: the CRC counter must not include the longer erase
    // wait.
    EXPECT_LT(s_.AccCrcTimeMs, s_.AccEraseTimeMs);
}

// The config request times out and is sent again, and then both copies are answered. The first
// late answer completes the call and the second is left over. The read that follows must skip it,
// and the extra one sent ahead of its own answer.
TEST_F(MailLink, LateAnswersNeverConfirmAnotherRequest)
{
    const Bytes configCfm = Cfm({WRITE_CONFIG_CFM, 1});
    const Bytes readCfm = Cfm({READ_MEM8_CFM, 0xF8, 0xFB, 0xFF, 0x00, 0x01, 0x00, 0x34});
    ScriptedTarget target(master_, {
                                       {{750, configCfm}}, // after the time-out: the resend is answered too
                                       Once(configCfm),
                                       {{0, configCfm}, {20, readCfm}}, // once more, before the read's own
                                   });
    ASSERT_EQ(MailWriteConfig(s_, 0xAAAA, 0x5554, 0x01000000, 1), ZP4_SUCCESS);
    uint8_t value = 0;
    ASSERT_EQ(MailReadMem8(s_, 0xFFFBF8, 1, &value), ZP4_SUCCESS);
    EXPECT_EQ(value, 0x34);
    target.Stop();
    // Two config sends and one read. A third config or a second read would mean that a stale
    // answer had cost a resend.
    EXPECT_EQ(target.Requests().size(), 3u);
    const std::string log = Log();
    // At least one and not an exact number: the left-over answer may arrive before the read is
    // sent and be dropped as earlier input. The copy sent in reply to the read always comes after
    // it.
    EXPECT_GE(Count(log, "\n## Stale confirmation dropped ## "), 1u) << log;
}

TEST_F(MailLink, InputBeforeASendIsNeverItsAnswer)
{
    // A confirmation that looks right but came before the request was sent.
    const Bytes early = Cfm({READ_MEM8_CFM, 0xF8, 0xFB, 0xFF, 0x00, 0x01, 0x00, 0x99});
    ASSERT_EQ(write(master_, early.data(), early.size()), static_cast<ssize_t>(early.size()));
    // Gives the bytes time to reach the session's side before the request goes out.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ScriptedTarget target(master_, {Once(Cfm({READ_MEM8_CFM, 0xF8, 0xFB, 0xFF, 0x00, 0x01, 0x00, 0x34}))});
    uint8_t value = 0;
    ASSERT_EQ(MailReadMem8(s_, 0xFFFBF8, 1, &value), ZP4_SUCCESS);
    EXPECT_EQ(value, 0x34);
    target.Stop();
    EXPECT_EQ(target.Requests().size(), 1u);
    const std::string log = Log();
    // 3 header bytes, 8 payload bytes and 2 CRC bytes make the 13.
    EXPECT_NE(log.find("\n## Stale input dropped (13 bytes) ## "), std::string::npos) << log;
}

TEST_F(MailLink, LogShowsSentAndReceivedMailsWithTimePrefix)
{
    ScriptedTarget target(master_, {Once(Cfm({READ_SW_VERSION_CFM, 2, 67, 1}))});
    SwVersion version;
    ASSERT_EQ(MailReadSwVersion(s_, &version), ZP4_SUCCESS);
    target.Stop();
    const std::string log = Log();
    // The leading "] " is the end of the time prefix, so the match position also tells where the
    // prefix stops.
    const size_t req = log.find("] READ_SW_VERSION_REQ ");
    const size_t cfm = log.find("] READ_SW_VERSION_CFM Version=2 Revision=67 FlashLoaderId=1 ");
    ASSERT_NE(req, std::string::npos) << log;
    ASSERT_NE(cfm, std::string::npos) << log;
    EXPECT_LT(req, cfm);
    // "\n[%06u (%05u)] " before each mail.
    for (size_t at : {req, cfm}) {
        const size_t line = log.rfind('\n', at);
        ASSERT_NE(line, std::string::npos);
        // Runs from the line break up to and including "] ", the two characters at the match
        // position.
        const std::string prefix = log.substr(line, at + 2 - line);
        unsigned a = 0, b = 0;
        char close = 0;
        // A result of 3 means that both numbers and the character behind them were read. The size
        // check below then fixes the padding: 18 characters, with zeros filling both numbers.
        EXPECT_EQ(std::sscanf(prefix.c_str(), "\n[%6u (%5u)%c", &a, &b, &close), 3) << prefix;
        EXPECT_EQ(prefix.size(), std::string("\n[000000 (00000)] ").size()) << prefix;
    }
}

TEST_F(MailLink, LargeProgramMailLoggedInPiecesOrLeftOut)
{
    std::vector<uint16_t> words(kProgFlashMaxWords);
    // Each word equals its index, so a lost or repeated piece of the log shows up as a missing
    // value or a wrong comma count.
    for (size_t i = 0; i < words.size(); ++i)
        words[i] = static_cast<uint16_t>(i);
    ScriptedTarget target(master_, {Once(AddressedCfm(PROG_FLASH_CFM, 1, kProgFlashMaxWords)),
                                    Once(AddressedCfm(PROG_FLASH_CFM, 1, kProgFlashMaxWords))});
    ASSERT_EQ(MailProgFlash(s_, 0x1000, kProgFlashMaxWords, words.data()), ZP4_SUCCESS);
    std::string log = Log();
    // Far more than one 511-character log piece, and nothing lost.
    EXPECT_NE(log.find("Data=0000,0001,0002,"), std::string::npos);
    EXPECT_NE(log.find(",03FE,03FF,"), std::string::npos);
    // With 1024 words this is 2 + 1024 + 2 = 1028. A word dropped where two log pieces meet would
    // change the sum.
    EXPECT_EQ(Count(log, ","), 2u + kProgFlashMaxWords + 2u) << "prefix commas, one per word, the CFM's two";

    // Changed on the live session between two identical calls, so only the log setting differs.
    s_.Options.MailLogSetup = kLogOn | kDontLogLargeData;
    ASSERT_EQ(MailProgFlash(s_, 0x1000, kProgFlashMaxWords, words.data()), ZP4_SUCCESS);
    target.Stop();
    log = Log();
    EXPECT_NE(log.find("PROG_FLASH_REQ  Addr=00001000, Lg=0400, Data= ....."), std::string::npos) << log;
    EXPECT_EQ(target.Requests().size(), 2u);
    // The setting shortens the log and not the mail: 7 bytes of number, address and count plus
    // 2048 data bytes are still sent, 2055 in all.
    EXPECT_EQ(target.Requests()[1].size(), 7u + 2 * kProgFlashMaxWords);
}

} // namespace
