/*
 * Writes session events as JSON objects, one to a line, to a stream it owns. Event, Summary and
 * ArgumentStageResult collect their members in a Fields text and hand it to Line, which adds the
 * schema version, the time and the port and writes the whole line under the mutex. The first
 * failed write or flush sets stopped_, after which Line drops what it is given. Close must come
 * before the final look at WriteError, since buffered data may fail only when it is flushed.
 */
#include "json_lines.h"

#include "error_codes.h"
#include "target_types.h"
#include "tick.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace
{

// Fields of one object, in the order added.
class Fields
{
  public:
    // Takes unsigned values only, so callers cast signed codes to uint32_t first; a code of -1
    // would appear as 4294967295.
    Fields &Num(const char *key, uint64_t value)
    {
        Key(key);
        text_ += std::to_string(value);
        return *this;
    }
    Fields &Str(const char *key, const std::string &value)
    {
        Key(key);
        text_ += JsonString(value);
        return *this;
    }
    // A number, and beside it the same as "0x%08X" for a person to read (key + "_hex").
    Fields &Addr(const char *key, uint32_t value)
    {
        // An address of 0x1000 under the key "start" gives ,"start":4096,"start_hex":"0x00001000".
        Num(key, value);
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08" PRIX32, value);
        return Str((std::string(key) + "_hex").c_str(), hex);
    }
    const std::string &Text() const { return text_; }

  private:
    // The comma comes before every field, even the first, so the text can directly follow the
    // members Line has written. An object that stands alone must drop that first character, as
    // Summary does. Keys are not escaped and must be plain names.
    void Key(const char *key)
    {
        text_ += ",\"";
        text_ += key;
        text_ += "\":";
    }
    std::string text_;
};

// nullptr also serves as the test for "not a progress event": Event uses it to choose the form of
// the line and whether to flush at once.
const char *ProgressPhase(uint32_t event)
{
    switch (event) {
    case PROGRAMMING_PROGRSS_EVENT:
        return "PROGRAM";
    case READ_BACK_PROGRSS_EVENT:
        return "READ_BACK";
    case ERASE_SECTOR_PROGRESS_EVENT:
        return "ERASE";
    case CALC_CRC32_PROGRESS_EVENT:
        return "CRC";
    default:
        return nullptr;
    }
}

// The event's log name without its "_PROGRSS_EVENT", "_PROGRESS_EVENT" or "_EVENT" tail.
std::string ShortName(uint32_t event)
{
    std::string name = ProgressEventName(event);
    // The bare "_EVENT" must be tried last, or a name ending in "_PROGRESS_EVENT" would keep
    // "_PROGRESS". A name that consists of a tail alone stays whole, so the result is not cut to
    // nothing.
    for (const char *tail : {"_PROGRSS_EVENT", "_PROGRESS_EVENT", "_EVENT"}) {
        const size_t n = std::strlen(tail);
        if (name.size() > n && name.compare(name.size() - n, n, tail) == 0) {
            name.resize(name.size() - n);
            break;
        }
    }
    return name;
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not a valid one.
size_t Utf8Length(const std::string &s, size_t i)
{
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    size_t n = 0;
    uint32_t cp = 0;
    // The lead bytes C0 and C1 could only start over-long forms, and F5 and up only values above
    // U+10FFFF, so they fall to the last branch together with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below inside
    // the string.
    if (i + n > s.size())
        return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x02, then 0x82, then 0x20AC.
        cp = cp << 6 | (byte(i + k) & 0x3F);
    }
    // No over-long forms, no surrogates, nothing above U+10FFFF.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Lines as one text, a line feed between them.
std::string Joined(const std::vector<std::string> &lines)
{
    std::string text;
    // The test looks at the text gathered so far, so empty lines at the start leave no line feed
    // behind.
    for (const std::string &line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

} // namespace

std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    // Moves on one byte at a time, except after a valid UTF-8 sequence, which is copied whole.
    // After an invalid byte the scan resumes at the very next one, so a valid character behind it
    // survives.
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
        } else if (const size_t n = c >= 0x80 ? Utf8Length(text, i) : 0) {
            out.append(text, i, n);
            i += n;
            continue;
        } else {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", c);
            out += esc;
        }
        ++i;
    }
    return out + "\"";
}

std::string ErrorText(int code)
{
    const std::string text = ErrorCodeText(code);
    // "0000  Success": four digits and two blanks before the text.
    if (text.size() > 6 && text.compare(4, 2, "  ") == 0)
        return text.substr(6);
    return text;
}

JsonLines::JsonLines(std::FILE *stream, uint64_t startTick) : stream_(stream), start_(startTick) {}

JsonLines::~JsonLines()
{
    Close();
}

// Reads errno, so callers set it to 0 before the operation and call this directly after it. Only
// the first reason is kept.
void JsonLines::Failed()
{
    stopped_ = true;
    if (errno == EPIPE)
        readerGone_ = true;
    else if (writeError_.empty())
        writeError_ = errno != 0 ? std::strerror(errno) : "write error";
}

void JsonLines::Close()
{
    std::lock_guard<std::mutex> hold(mutex_);
    if (stream_ == nullptr)
        return;
    errno = 0;
    // After an earlier failure the flush is skipped, but the stream is still closed below. Setting
    // stream_ to nullptr makes a second Close, such as the destructor's, do nothing.
    const bool flushed = stopped_ || std::fflush(stream_) == 0;
    if (!flushed)
        Failed();
    errno = 0;
    if (std::fclose(stream_) != 0 && !stopped_)
        Failed();
    stream_ = nullptr;
}

std::string JsonLines::WriteError() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return writeError_;
}

bool JsonLines::ReaderGone() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return readerGone_;
}

void JsonLines::Line(const std::string &port, const std::string &fields, bool urgent)
{
    // Built before the lock is taken to keep the locked part short. Two threads can therefore
    // write their lines in the other order than their t_ms values.
    std::string line =
        "{\"v\":" + std::to_string(kJsonSchemaVersion) + ",\"t_ms\":" + std::to_string(TickMs() - start_);
    if (!port.empty())
        line += ",\"port\":" + JsonString(port);
    line += fields;
    line += "}\n";
    std::lock_guard<std::mutex> hold(mutex_);
    if (stopped_ || stream_ == nullptr)
        return;
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size()) {
        Failed();
        return;
    }
    // A reader sees every line at once, except that progress lines (one per chunk and port)
    // are handed on together, at least every kProgressFlushMs.
    const uint64_t now = TickMs();
    // With the last flush at tick 1000, a progress line at 1040 stays in the buffer and one at
    // 1100 sends both. An urgent line also carries out whatever was waiting.
    if (urgent || now - flushed_ >= kProgressFlushMs) {
        if (std::fflush(stream_) != 0)
            Failed();
        flushed_ = now;
    }
}

void JsonLines::Event(const std::string &port, const ProgressRecord &r)
{
    Fields f;
    if (const char *phase = ProgressPhase(r.event)) {
        f.Str("event", "PROGRESS")
            .Str("phase", phase)
            .Addr("start", r.p1)
            .Num("size", r.p2)
            .Addr("current", r.p3);
        f.Num("percent", r.p4);
    } else if (r.event == TEXT_STRING_PROGRESS_EVENT) {
        f.Str("event", "TEXT").Str("text", r.Text ? r.Text : "");
    } else if (r.event == CRC32_RESULT_PROGRESS_EVENT) {
        f.Str("event", "CRC32_RESULT").Addr("target_crc", r.p1).Addr("file_crc", r.p2);
    } else if (r.event == ERROR_CODE_PROGRESS_EVENT) {
        const int code = static_cast<int>(r.p1);
        if (const SessionRecord *s = r.Session) {
            const TargetFacts &t = s->Facts;
            // DEVICE is written by its own call of Line, so a line of another port may fall
            // between it and the RESULT. It is left out when neither a chip name nor flash data is
            // known.
            if (!t.Chip.empty() || t.FlashKnown) {
                Fields d;
                d.Str("event", "DEVICE").Num("target", s->Options.Target);
                d.Str("target_name",
                      TargetTypeName(s->Options.Target) ? TargetTypeName(s->Options.Target) : "");
                d.Str("chip", t.Chip);
                if (t.FlashKnown) {
                    d.Num("flash_manufacturer_id", t.FlashManufacturerId)
                        .Num("flash_device_id", t.FlashDeviceId);
                    d.Num("flash_size", t.FlashSize).Num("min_sector_size", t.MinSectorSize);
                    d.Num("max_sector_size", t.MaxSectorSize);
                }
                Line(port, d.Text());
            }
        }
        // RESULT is written even when the record has no session; only the times, the cause and the
        // file name depend on one.
        f.Str("event", "RESULT").Num("code", static_cast<uint32_t>(code)).Str("text", ErrorText(code));
        if (const SessionRecord *s = r.Session) {
            f.Num("erase_ms", s->AccEraseTimeMs)
                .Num("write_ms", s->AccWriteTimeMs)
                .Num("crc_ms", s->AccCrcTimeMs);
            if (!s->ErrorDetail.empty())
                f.Str("cause", Joined(s->ErrorDetail));
            if (!s->Options.ReadBackBinFileName.empty())
                f.Str("read_back_file", s->Options.ReadBackBinFileName);
        }
    } else {
        f.Str("event", ShortName(r.event));
    }
    f.Num("number", r.event).Num("session", r.session);
    Line(port, f.Text(), ProgressPhase(r.event) == nullptr);
}

void JsonLines::Summary(const std::vector<PortResult> &ports, int exitCode, uint64_t elapsedMs)
{
    std::string list;
    size_t passed = 0;
    for (const PortResult &p : ports) {
        Fields f;
        f.Str("port", p.Port).Num("code", static_cast<uint32_t>(p.Code)).Str("text", ErrorText(p.Code));
        f.Num("elapsed_ms", p.ElapsedMs).Num("bytes_written", p.BytesWritten);
        if (!p.ReadBackFile.empty())
            f.Str("read_back_file", p.ReadBackFile);
        // substr(1) removes the comma in front of the first field, giving {"port":"COM3",...};
        // later objects get their separating comma here.
        list += (list.empty() ? "{" : ",{") + f.Text().substr(1) + "}";
        passed += p.Code == 0 ? 1 : 0;
    }
    Fields f;
    // Any code other than 0 counts as failed: ports ending with 0, 0 and 5 give passed 2 and
    // failed 1.
    f.Str("event", "SUMMARY").Num("passed", passed).Num("failed", ports.size() - passed);
    f.Num("exit_code", static_cast<uint32_t>(exitCode)).Num("elapsed_ms", elapsedMs);
    // Fields has no arrays, so the finished list is added as raw text; without ports it reads
    // "ports":[].
    Line("", f.Text() + ",\"ports\":[" + list + "]");
}

void JsonLines::ArgumentStageResult(int code, const std::string &cause, uint64_t elapsedMs)
{
    Fields f;
    f.Str("event", "RESULT").Num("code", static_cast<uint32_t>(code)).Str("text", ErrorText(code));
    f.Str("cause", cause);
    Line("", f.Text());
    // With no ports both totals are 0, so the failure shows only in exit_code and in the RESULT
    // line before it.
    Summary({}, code, elapsedMs);
}
