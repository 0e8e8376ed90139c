#pragma once
// The message ring under every named FIFO: a fixed-size circular byte store of
// length-prefixed records. A full ring drops its oldest records to make room, so a writer is
// never held up by a slow reader; each reader follows the ring with its own cursor.
//
// The counters are unsigned 32-bit and compared modulo 2^32, so a long-running FIFO keeps
// working when its totals pass 2^31 instead of overflowing.

#include <cstdint>
#include <memory>

struct RingHeader {
    uint32_t flags;         // creation flags kept for reference; records carry no tag filter
    uint32_t oldest_seq;    // sequence number of the oldest record held (= records dropped)
    uint32_t next_seq;      // sequence number of the next record written (= records written)
    uint32_t bytes_dropped; // headers included
    uint32_t bytes_written; // headers included
    uint32_t head;          // data offset of the oldest record
    uint32_t tail;          // data offset where the next record goes
    uint32_t capacity;      // size of the data area
};

struct RingCursor {
    uint32_t last_tag = 0; // tag of the last record header read
    uint32_t seq = 0;      // sequence number of the next record to read
    uint32_t pos = 0;      // data offset of the next record to read
};

class MsgRing
{
  public:
    // Every record starts with a 32-bit tag and a 32-bit data length.
    static constexpr uint32_t kRecordHeaderBytes = 8;

    // The only allocation the ring ever makes. Null when the capacity cannot hold a record
    // header plus one byte, or when the memory is not there.
    static std::unique_ptr<MsgRing> create(uint32_t capacity, uint32_t flags);

    // Appends one record, dropping the oldest ones until it fits. Returns len, or -1 when
    // the record can never fit (len + 8 > capacity) or len is not positive.
    int write(const void *data, int len);

    // Takes the next record for this cursor: its length, 0 when nothing is new, -1 when the
    // record is longer than buf_len (it is skipped and counts as read). A cursor whose records
    // were dropped under it goes on with the oldest record still held, so a slow reader loses
    // only what the ring itself dropped.
    int read(RingCursor &cursor, void *buf, int buf_len) const;

    // Puts a new cursor after the newest record (it sees only later writes) or at the oldest
    // record held.
    void place_cursor(RingCursor &cursor, bool newest) const;

    const RingHeader &header() const { return hdr_; }

  private:
    explicit MsgRing(std::unique_ptr<uint8_t[]> data, uint32_t capacity, uint32_t flags);
    void copy_in(uint32_t off, const void *src, uint32_t n);
    void copy_out(uint32_t off, void *dst, uint32_t n) const;
    uint32_t advance(uint32_t off, uint32_t n) const;

    RingHeader hdr_;
    std::unique_ptr<uint8_t[]> data_;
};
