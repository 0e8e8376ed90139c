/*
 * Stores records, each an 8-byte header of tag and length followed by the data, in a circular
 * buffer where both parts may wrap around the end. Writing drops records at the head until the new
 * one fits at the tail; reading changes only the caller's cursor. The class takes no lock, so
 * callers must serialise writes with reads, as the FIFO layer does with its mutex.
 */
#include "msgring.h"

#include <cstring>
#include <new>

std::unique_ptr<MsgRing> MsgRing::create(uint32_t capacity, uint32_t flags)
{
    if (capacity <= kRecordHeaderBytes)
        return nullptr;
    std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[capacity]);
    if (!data)
        return nullptr;
    return std::unique_ptr<MsgRing>(new MsgRing(std::move(data), capacity, flags));
}

MsgRing::MsgRing(std::unique_ptr<uint8_t[]> data, uint32_t capacity, uint32_t flags)
    : hdr_{flags, 0, 0, 0, 0, 0, 0, capacity}, data_(std::move(data))
{
}

uint32_t MsgRing::advance(uint32_t off, uint32_t n) const
{
    // off < capacity and n <= capacity, so one subtraction wraps it.
    uint32_t to_end = hdr_.capacity - off;
    // With capacity 100, offset 96 and n 8, to_end is 4 and the result is 4; n equal to to_end
    // gives 0, never capacity.
    return n < to_end ? off + n : n - to_end;
}

void MsgRing::copy_in(uint32_t off, const void *src, uint32_t n)
{
    // Splits at the end of the buffer: capacity 100, offset 96 and n 8 put 4 bytes at 96 and 4 at
    // 0. Without a wrap the second copy has length 0.
    uint32_t first = hdr_.capacity - off;
    if (first > n)
        first = n;
    std::memcpy(data_.get() + off, src, first);
    std::memcpy(data_.get(), static_cast<const uint8_t *>(src) + first, n - first);
}

void MsgRing::copy_out(uint32_t off, void *dst, uint32_t n) const
{
    uint32_t first = hdr_.capacity - off;
    if (first > n)
        first = n;
    std::memcpy(dst, data_.get() + off, first);
    std::memcpy(static_cast<uint8_t *>(dst) + first, data_.get(), n - first);
}

int MsgRing::write(const void *data, int len)
{
    if (len <= 0 || static_cast<uint64_t>(len) + kRecordHeaderBytes > hdr_.capacity)
        return -1;
    const uint32_t need = static_cast<uint32_t>(len) + kRecordHeaderBytes;
    // Written minus dropped is the space in use, right even after the counters wrap. With capacity
    // 32 and two 4-byte records, 24 bytes are used; a third needs 12, so one record goes. The loop
    // ends because need never exceeds capacity.
    while (hdr_.capacity - (hdr_.bytes_written - hdr_.bytes_dropped) < need) {
        uint32_t rec[2];
        copy_out(hdr_.head, rec, sizeof rec);
        const uint32_t size = rec[1] + kRecordHeaderBytes;
        hdr_.head = advance(hdr_.head, size);
        hdr_.bytes_dropped += size;
        ++hdr_.oldest_seq;
    }
    const uint32_t rec[2] = {0, static_cast<uint32_t>(len)};
    copy_in(hdr_.tail, rec, sizeof rec);
    hdr_.tail = advance(hdr_.tail, kRecordHeaderBytes);
    copy_in(hdr_.tail, data, static_cast<uint32_t>(len));
    hdr_.tail = advance(hdr_.tail, static_cast<uint32_t>(len));
    hdr_.bytes_written += need;
    ++hdr_.next_seq;
    return len;
}

void MsgRing::place_cursor(RingCursor &cursor, bool newest) const
{
    // Sequence and offset must be set as a pair. Head equals tail in an empty ring and in an
    // exactly full one, so only the sequence numbers tell the two apart.
    if (newest) {
        cursor.seq = hdr_.next_seq;
        cursor.pos = hdr_.tail;
    } else {
        cursor.seq = hdr_.oldest_seq;
        cursor.pos = hdr_.head;
    }
}

int MsgRing::read(RingCursor &cursor, void *buf, int buf_len) const
{
    // Modulo 2^32: the cursor is valid while it lies between the oldest and the next record.
    if (cursor.seq - hdr_.oldest_seq > hdr_.next_seq - hdr_.oldest_seq)
        place_cursor(cursor, false);
    if (cursor.seq == hdr_.next_seq)
        return 0;
    uint32_t rec[2];
    copy_out(cursor.pos, rec, sizeof rec);
    cursor.pos = advance(cursor.pos, kRecordHeaderBytes);
    cursor.last_tag = rec[0];
    const uint32_t len = rec[1];
    ++cursor.seq;
    // The sequence has already moved on, so the offset must pass the data too, or the next read
    // would take payload for a header.
    if (buf_len <= 0 || len > static_cast<uint32_t>(buf_len)) {
        cursor.pos = advance(cursor.pos, len);
        return -1;
    }
    copy_out(cursor.pos, buf, len);
    cursor.pos = advance(cursor.pos, len);
    return static_cast<int>(len);
}
