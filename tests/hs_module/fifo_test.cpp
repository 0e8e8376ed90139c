// Message ring, named FIFOs and BuffManage: record order, dropping, wrap-around, cursors,
// bad arguments, wake-ups, and many threads on one FIFO.

#include "buffmanage.h"
#include "fifo.h"
#include "msgring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

// Counts the allocations of the calling thread, to show that moving records allocates nothing.
static thread_local long t_allocations = 0;

void *operator new(std::size_t n)
{
    ++t_allocations;
    if (void *p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}

namespace
{

constexpr int kRead = kFifoOpenRead;
constexpr int kReadNewest = kFifoOpenRead | kFifoOpenNewest;

// One step of a scripted exchange on one FIFO. Readers are numbered in the order they are
// opened; one writer serves every write.
struct Step {
    enum Op { Write, Read, OpenReader } op;
    std::string data; // Write: the record; Read: the expected record when expect > 0
    int expect = 0;   // Write/Read: the expected result
    int who = 0;      // Read: reader index; OpenReader: open flags
    int buf_len = 256;
};

Step w(const std::string &data, int expect)
{
    return {Step::Write, data, expect};
}
Step w(const std::string &data)
{
    return w(data, static_cast<int>(data.size()));
}
Step r(int who, const std::string &data)
{
    return {Step::Read, data, static_cast<int>(data.size()), who};
}
Step r_none(int who)
{
    return {Step::Read, "", 0, who};
}
Step r_skip(int who, int buf_len)
{
    return {Step::Read, "", -1, who, buf_len};
}
Step open_reader(int flags)
{
    return {Step::OpenReader, "", 0, flags};
}

struct Script {
    const char *what;
    int capacity;
    std::vector<Step> steps;
};

class FifoScript : public ::testing::TestWithParam<Script>
{
  protected:
    void TearDown() override
    {
        for (FifoHandle *h : readers_)
            fifo_close(h);
        fifo_close(writer_);
        fifo_delete(kName);
    }
    static constexpr const char *kName = "script";
    FifoHandle *writer_ = nullptr;
    std::vector<FifoHandle *> readers_;
};

TEST_P(FifoScript, Runs)
{
    const Script &s = GetParam();
    ASSERT_EQ(fifo_create(kName, s.capacity, kFifoCreateMutex), 0);
    writer_ = fifo_open(kName, kFifoOpenWrite);
    ASSERT_NE(writer_, nullptr);
    int n = 0;
    for (const Step &st : s.steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        switch (st.op) {
        case Step::OpenReader:
            readers_.push_back(fifo_open(kName, st.who));
            ASSERT_NE(readers_.back(), nullptr);
            break;
        case Step::Write:
            EXPECT_EQ(fifo_write(writer_, st.data.data(), static_cast<int>(st.data.size())), st.expect);
            break;
        case Step::Read: {
            std::vector<char> buf(static_cast<size_t>(st.buf_len), '\xEE');
            const int got = fifo_read(readers_.at(static_cast<size_t>(st.who)), buf.data(), st.buf_len, 0);
            ASSERT_EQ(got, st.expect);
            if (got > 0) {
                EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(got)), st.data);
            }
            break;
        }
        }
    }
}

const std::string k2000(2000, 'L');
const std::string k56(56, 'M');

INSTANTIATE_TEST_SUITE_P(
    Ring, FifoScript,
    ::testing::Values(
        // Records come out whole and in write order; then there is nothing new.
        Script{"order",
               64,
               {open_reader(kReadNewest), w("a"), w("bb"), w("ccc"), r(0, "a"), r(0, "bb"), r(0, "ccc"),
                r_none(0)}},
        // Two 16-byte records fit in 40 bytes: the third drops the first, and a reader that
        // fell behind gets the two newest, in order.
        Script{"drop oldest",
               40,
               {open_reader(kReadNewest), w("11111111"), w("22222222"), w("33333333"), r(0, "22222222"),
                r(0, "33333333"), r_none(0)}},
        // Several small records dropped for one large one; the reader keeps only that one.
        Script{"one record drops many",
               40,
               {open_reader(kReadNewest), w("a"), w("b"), w("c"), w("dddddddddddddddddddddddd"),
                r(0, "dddddddddddddddddddddddd"), r_none(0)}},
        // Capacity 20, records of 13 bytes: the second record's header straddles the end.
        Script{"header wraps",
               20,
               {open_reader(kReadNewest), w("aaaaa"), r(0, "aaaaa"), w("bbbbb"), r(0, "bbbbb"), w("ccccc"),
                r(0, "ccccc"), w("ddddd"), r(0, "ddddd")}},
        // Capacity 30, records of 18 bytes: the second record's data straddles the end.
        Script{"data wraps",
               30,
               {open_reader(kReadNewest), w("0123456789"), r(0, "0123456789"), w("abcdefghij"),
                r(0, "abcdefghij"), w("ABCDEFGHIJ"), r(0, "ABCDEFGHIJ")}},
        // A reader opened after the writes sees none of them, only what follows.
        Script{"late reader",
               64,
               {w("old"), open_reader(kReadNewest), r_none(0), w("new"), r(0, "new"), r_none(0)}},
        // Without the newest flag a reader starts at the oldest record held.
        Script{
            "reader from oldest", 64, {w("old"), w("older"), open_reader(kRead), r(0, "old"), r(0, "older")}},
        // Two readers follow the ring independently.
        Script{"two readers",
               64,
               {open_reader(kReadNewest), open_reader(kReadNewest), w("x"), r(0, "x"), w("y"), r(1, "x"),
                r(1, "y"), r(0, "y"), r_none(0), r_none(1)}},
        // A 2000-byte record read with 1024 bytes of room is skipped; the next read gets the
        // following record.
        Script{"record larger than buffer",
               8192,
               {open_reader(kReadNewest), w(k2000), w("next"), r_skip(0, 1024), r(0, "next")}},
        // capacity - 8 is the largest record; one more byte is refused and drops nothing.
        Script{"record size limit",
               64,
               {open_reader(kReadNewest), w("keep"), w(std::string(57, 'X'), -1), r(0, "keep"), w(k56),
                r(0, k56)}}),
    [](const ::testing::TestParamInfo<Script> &row) {
        std::string name = row.param.what;
        for (char &c : name)
            if (c == ' ')
                c = '_';
        return name;
    });

// The ring against a plain model: random record sizes over a capacity that divides none of
// them, with one reader that keeps up and one that reads rarely.
TEST(MsgRing, FollowsModel)
{
    constexpr uint32_t kCap = 997;
    auto ring = MsgRing::create(kCap, 0);
    ASSERT_TRUE(ring);
    std::deque<std::pair<uint32_t, std::string>> model; // sequence, record
    uint32_t next_seq = 0;
    uint32_t used = 0;
    RingCursor fast, slow;
    ring->place_cursor(fast, true);
    ring->place_cursor(slow, true);
    uint32_t fast_seq = 0, slow_seq = 0;
    std::mt19937 rng(7);
    char buf[1024];

    auto expect_next = [&](RingCursor &c, uint32_t &seq) {
        if (!model.empty() && seq < model.front().first)
            seq = model.front().first;
        const int got = ring->read(c, buf, sizeof buf);
        if (model.empty() || seq == next_seq) {
            ASSERT_EQ(got, 0);
            return;
        }
        const std::string &want = model.at(seq - model.front().first).second;
        ASSERT_EQ(got, static_cast<int>(want.size()));
        ASSERT_EQ(std::string(buf, static_cast<size_t>(got)), want);
        ++seq;
    };

    for (int i = 0; i < 20000; ++i) {
        const int len = 1 + static_cast<int>(rng() % 300);
        std::string rec(static_cast<size_t>(len), '\0');
        for (auto &ch : rec)
            ch = static_cast<char>(rng());
        ASSERT_EQ(ring->write(rec.data(), len), len);
        while (kCap - used < static_cast<uint32_t>(len) + 8) {
            used -= static_cast<uint32_t>(model.front().second.size()) + 8;
            model.pop_front();
        }
        model.emplace_back(next_seq++, rec);
        used += static_cast<uint32_t>(len) + 8;
        ASSERT_EQ(ring->header().oldest_seq, model.front().first);
        ASSERT_EQ(ring->header().bytes_written - ring->header().bytes_dropped, used);
        expect_next(fast, fast_seq);
        if (i % 7 == 0)
            expect_next(slow, slow_seq);
    }
}

TEST(Fifo, RefusesBadArguments)
{
    char buf[16];
    // name, capacity, flags -> create result
    const struct {
        const char *name;
        int capacity;
        int flags;
    } creates[] = {
        {nullptr, 64, kFifoCreateMutex},       // no name
        {"", 64, kFifoCreateMutex},            // empty name
        {"bad", 8, kFifoCreateMutex},          // no room for a record
        {"bad", 64, 0},                        // no locking mode
        {"bad", 64, kFifoCreateRwLock},        // read/write lock alone is not provided
        {"bad", 64, kFifoCreateMutex | 0x01},  // tagged records are not provided
        {"bad", 64, kFifoCreateMutex | 0x100}, // unknown bit
    };
    for (const auto &c : creates)
        EXPECT_EQ(fifo_create(c.name, c.capacity, c.flags), -1) << (c.name ? c.name : "null") << c.flags;

    ASSERT_EQ(fifo_create("args", 64, kFifoCreateMutex), 0);
    EXPECT_EQ(fifo_open("args", kFifoOpenRead | 0x10), nullptr); // partial reads not provided
    FifoHandle *wr = fifo_open("args", kFifoOpenWrite);
    FifoHandle *rd = fifo_open("args", kFifoOpenRead);
    ASSERT_TRUE(wr && rd);
    EXPECT_EQ(fifo_write(nullptr, "x", 1), -1);
    EXPECT_EQ(fifo_write(wr, nullptr, 1), -1);
    EXPECT_EQ(fifo_write(wr, "x", 0), -1);
    EXPECT_EQ(fifo_write(rd, "x", 1), -1); // no write access
    EXPECT_EQ(fifo_read(nullptr, buf, sizeof buf, 0), -1);
    EXPECT_EQ(fifo_read(rd, nullptr, sizeof buf, 0), -1);
    EXPECT_EQ(fifo_read(rd, buf, 0, 0), -1);
    EXPECT_EQ(fifo_read(wr, buf, sizeof buf, 0), -1); // no read access
    EXPECT_EQ(fifo_close(nullptr), -1);

    // A deleted FIFO refuses its old handles, even when the name is created again.
    fifo_delete("args");
    ASSERT_EQ(fifo_create("args", 64, kFifoCreateMutex), 0);
    EXPECT_EQ(fifo_write(wr, "x", 1), -1);
    EXPECT_EQ(fifo_read(rd, buf, sizeof buf, 0), -1);
    fifo_close(wr);
    fifo_close(rd);
    fifo_delete("args");
    EXPECT_EQ(fifo_delete("never made"), 0);
}

TEST(Fifo, PrintsExistingAndMissingNames)
{
    ASSERT_EQ(fifo_create("twice", 64, kFifoCreateMutex), 0);
    FifoHandle *wr = fifo_open("twice", kFifoOpenWrite);
    ASSERT_EQ(fifo_write(wr, "kept", 4), 4);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(fifo_create("twice", 4096, kFifoCreateMutex), 0);
    EXPECT_EQ(fifo_open("absent", kFifoOpenRead), nullptr);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "fifo already exists!\nfifo not exists!\n");
    // The second create joined the first FIFO: its record is still there.
    FifoHandle *rd = fifo_open("twice", kFifoOpenRead);
    char buf[8];
    EXPECT_EQ(fifo_read(rd, buf, sizeof buf, 0), 4);
    fifo_close(wr);
    fifo_close(rd);
    fifo_delete("twice");
}

TEST(Fifo, NamesCompareOnFirst128Bytes)
{
    const std::string base(kFifoNameBytes, 'n');
    ASSERT_EQ(fifo_create((base + "A").c_str(), 64, kFifoCreateMutex), 0);
    FifoHandle *wr = fifo_open((base + "B").c_str(), kFifoOpenWrite); // same first 128 bytes
    ASSERT_NE(wr, nullptr);
    fifo_close(wr);
    EXPECT_EQ(fifo_open(base.substr(1).c_str(), kFifoOpenWrite), nullptr);
    fifo_delete(base.c_str());
}

// A waiting reader wakes when a writer adds a record or when its FIFO is deleted, and still
// answers 0; a bounded wait ends by itself.
TEST(Fifo, WaitingReaderWakes)
{
    using clock = std::chrono::steady_clock;
    ASSERT_EQ(fifo_create("wake", 256, kFifoCreateMutex), 0);
    FifoHandle *wr = fifo_open("wake", kFifoOpenWrite);
    FifoHandle *bounded = fifo_open("wake", kFifoOpenRead | kFifoOpenNewest | kFifoOpenWaitMs);
    FifoHandle *unbounded = fifo_open("wake", kFifoOpenRead | kFifoOpenNewest | kFifoOpenWaitForever);
    char buf[16];

    auto t0 = clock::now();
    EXPECT_EQ(fifo_read(bounded, buf, sizeof buf, 30), 0);
    EXPECT_GE(clock::now() - t0, std::chrono::milliseconds(25));

    std::thread writer([wr] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fifo_write(wr, "go", 2);
    });
    t0 = clock::now();
    EXPECT_EQ(fifo_read(bounded, buf, sizeof buf, 20000), 0);
    EXPECT_LT(clock::now() - t0, std::chrono::seconds(10)); // woken, not timed out
    writer.join();
    EXPECT_EQ(fifo_read(bounded, buf, sizeof buf, 0), 2);

    std::thread deleter([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        fifo_delete("wake");
    });
    EXPECT_EQ(fifo_read(unbounded, buf, sizeof buf, 0), 2); // the record before the wait
    EXPECT_EQ(fifo_read(unbounded, buf, sizeof buf, 0), 0); // returns once the FIFO is gone
    deleter.join();
    EXPECT_EQ(fifo_read(unbounded, buf, sizeof buf, 0), -1);
    fifo_close(wr);
    fifo_close(bounded);
    fifo_close(unbounded);
}

class BuffManageTest : public ::testing::Test
{
  protected:
    void TearDown() override { BuffManage::destroy_instance(); }
    BuffManage *bm = BuffManage::get_instance();
};

TEST_F(BuffManageTest, TwoPairsShareOneFifo)
{
    BuffHandle *a = bm->open("AllComFiFo");
    ::testing::internal::CaptureStdout();
    BuffHandle *b = bm->open("AllComFiFo");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "fifo already exists!\n");
    ASSERT_TRUE(a && b && a != b);
    char buf[32];
    ASSERT_EQ(bm->buff_write(a, "from a", 6), 6);
    EXPECT_EQ(bm->buff_read(b, buf, sizeof buf, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "from a");
    EXPECT_EQ(bm->buff_read(a, buf, sizeof buf, 0), 6);
    EXPECT_EQ(bm->buff_read(a, buf, sizeof buf, 0), 0);
    EXPECT_EQ(bm->buff_read(b, buf, sizeof buf, 0), 0);
}

TEST_F(BuffManageTest, ClosedAndUnknownHandlesGetMinusOne)
{
    BuffHandle *a = bm->open("FIFO_pts/1");
    ASSERT_NE(a, nullptr);
    BuffHandle *b = bm->open("FIFO_pts/1");
    char buf[32];
    ASSERT_EQ(bm->buff_close(a), 0);
    EXPECT_EQ(bm->buff_read(a, buf, sizeof buf, 0), -1);
    EXPECT_EQ(bm->buff_write(a, "x", 1), -1);
    EXPECT_EQ(bm->buff_close(a), -1);
    BuffHandle foreign{"FIFO_pts/1", nullptr, nullptr};
    EXPECT_EQ(bm->buff_read(&foreign, buf, sizeof buf, 0), -1);
    EXPECT_EQ(bm->buff_write(nullptr, "x", 1), -1);
    // Closing one pair leaves the FIFO to the other pair.
    EXPECT_EQ(bm->buff_write(b, "y", 1), 1);
    EXPECT_EQ(bm->buff_read(b, buf, sizeof buf, 0), 1);
    // A record over capacity - 8 is refused.
    std::vector<char> big(BuffManage::kFifoCapacityBytes - 7, 'b');
    EXPECT_EQ(bm->buff_write(b, big.data(), static_cast<int>(big.size())), -1);
    EXPECT_EQ(bm->buff_write(b, big.data(), static_cast<int>(big.size()) - 1),
              static_cast<int>(big.size()) - 1);
}

TEST_F(BuffManageTest, DeletedFifoStartsAfresh)
{
    BuffHandle *a = bm->open("FiFopts/2");
    ASSERT_EQ(bm->buff_write(a, "old", 3), 3);
    EXPECT_EQ(bm->buff_delete_fifo("FiFopts/2"), 0);
    char buf[8];
    EXPECT_EQ(bm->buff_write(a, "x", 1), -1); // its FIFO is gone
    EXPECT_EQ(bm->buff_read(a, buf, sizeof buf, 0), -1);
    ::testing::internal::CaptureStdout();
    BuffHandle *b = bm->open("FiFopts/2");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), ""); // created, not joined
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(bm->buff_read(b, buf, sizeof buf, 0), 0);
}

TEST_F(BuffManageTest, MovingRecordsAllocatesNothing)
{
    BuffHandle *a = bm->open("quiet");
    BuffHandle *b = bm->open("quiet");
    std::vector<char> rec(700, 'r');
    char buf[1024];
    const long before = t_allocations;
    for (int i = 0; i < 200; ++i) { // wraps the 8192-byte ring many times, dropping as it goes
        ASSERT_EQ(bm->buff_write(a, rec.data(), static_cast<int>(rec.size())), 700);
        ASSERT_EQ(bm->buff_read(a, buf, sizeof buf, 0), 700);
        if (i % 3 == 0) {
            ASSERT_EQ(bm->buff_read(b, buf, sizeof buf, 0), 700);
        }
    }
    EXPECT_EQ(bm->buff_read(a, buf, sizeof buf, 1), 0);
    EXPECT_EQ(t_allocations, before);
}

TEST_F(BuffManageTest, EmptyNameFails)
{
    EXPECT_EQ(bm->open(""), nullptr);
}

TEST_F(BuffManageTest, DestroyGivesFreshManager)
{
    BuffHandle *a = bm->open("again");
    ASSERT_EQ(bm->buff_write(a, "x", 1), 1);
    BuffManage::destroy_instance();
    bm = BuffManage::get_instance();
    ::testing::internal::CaptureStdout();
    BuffHandle *b = bm->open("again");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), ""); // the FIFOs went with the manager
    char buf[4];
    EXPECT_EQ(bm->buff_read(b, buf, sizeof buf, 0), 0);
}

// Several writers and readers on one FIFO. Each record carries its global sequence number
// and a body derived from it; a reader must see increasing numbers with intact bodies, and
// every number it skipped is a record the full ring dropped before the reader got to it.
TEST_F(BuffManageTest, ThreadsAccountForEveryRecord)
{
    constexpr int kWriters = 4;
    constexpr int kReaders = 3;
    constexpr int kPerWriter = 3000;
    constexpr uint32_t kTotal = kWriters * kPerWriter;
    const QString name = "threads";

    auto body_len = [](uint32_t seq) { return 4 + static_cast<int>(seq * 2654435761u % 200); };
    auto fill = [&](uint32_t seq, char *out) {
        std::memcpy(out, &seq, 4);
        const int len = body_len(seq);
        for (int i = 4; i < len; ++i)
            out[i] = static_cast<char>(seq + static_cast<uint32_t>(i));
        return len;
    };

    // The sequence order must be the FIFO order, so a number is taken and written at once.
    std::mutex order;
    uint32_t next = 0;
    std::atomic<bool> go{false};
    struct Tally {
        uint32_t received = 0, skipped = 0, bad = 0, last = 0;
        bool any = false;
    };
    std::vector<Tally> tallies(kReaders);
    std::vector<BuffHandle *> reader_pairs;
    for (int i = 0; i < kReaders; ++i)
        reader_pairs.push_back(bm->open(name));

    std::vector<std::thread> threads;
    for (int i = 0; i < kReaders; ++i) {
        threads.emplace_back([&, i] {
            Tally &t = tallies[static_cast<size_t>(i)];
            char buf[256], want[256];
            while (!go)
                std::this_thread::yield();
            while (!t.any || t.last != kTotal - 1) {
                const int n = bm->buff_read(reader_pairs[static_cast<size_t>(i)], buf, sizeof buf, 1);
                if (n == 0) {
                    if (i == 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(300)); // a slow reader
                    continue;
                }
                uint32_t seq;
                std::memcpy(&seq, buf, 4);
                if (n != fill(seq, want) || std::memcmp(buf, want, static_cast<size_t>(n)) != 0 ||
                    (t.any && seq <= t.last)) {
                    ++t.bad;
                    return;
                }
                t.skipped += seq - (t.any ? t.last + 1 : 0);
                t.last = seq;
                t.any = true;
                ++t.received;
            }
        });
    }
    for (int i = 0; i < kWriters; ++i) {
        threads.emplace_back([&] {
            BuffHandle *pair = bm->open(name);
            char rec[256];
            while (!go)
                std::this_thread::yield();
            for (int k = 0; k < kPerWriter; ++k) {
                std::lock_guard<std::mutex> lock(order);
                const int len = fill(next, rec);
                if (bm->buff_write(pair, rec, len) == len)
                    ++next;
            }
            bm->buff_close(pair);
        });
    }
    go = true;
    for (auto &t : threads)
        t.join();
    ASSERT_EQ(next, kTotal);
    for (int i = 0; i < kReaders; ++i) {
        const Tally &t = tallies[static_cast<size_t>(i)];
        SCOPED_TRACE("reader " + std::to_string(i));
        EXPECT_EQ(t.bad, 0u);
        EXPECT_EQ(t.received + t.skipped, kTotal);
        EXPECT_GT(t.received, 0u);
    }
}

} // namespace
