#pragma once
// Writes ".spihex" text for the tests: Intel HEX records of up to 32 data bytes, an extended
// linear address record whenever the upper 16 address bits change, and the end record.

#include <QByteArray>
#include <QMap>

#include <cstdint>

inline QByteArray hex_line(uint8_t type, uint16_t addr, const QByteArray &data, const char *eol = "\n")
{
    QByteArray bytes;
    bytes.append(static_cast<char>(data.size()));
    bytes.append(static_cast<char>(addr >> 8));
    bytes.append(static_cast<char>(addr));
    bytes.append(static_cast<char>(type));
    bytes.append(data);
    uint8_t sum = 0;
    for (const char c : bytes)
        sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
    bytes.append(static_cast<char>(-sum));
    return ":" + bytes.toHex().toUpper() + eol;
}

inline QByteArray end_line(const char *eol = "\n")
{
    return hex_line(1, 0, QByteArray(), eol);
}

// Data runs by absolute address, written in address order with `record` bytes per line.
struct SpihexImage {
    QMap<uint32_t, QByteArray> runs;

    QByteArray text(int record = 32, bool with_end = true) const
    {
        QByteArray out;
        int64_t upper = -1;
        for (auto it = runs.cbegin(); it != runs.cend(); ++it) {
            for (int off = 0; off < it.value().size();) {
                const uint32_t addr = it.key() + static_cast<uint32_t>(off);
                if (static_cast<int64_t>(addr >> 16) != upper) {
                    upper = addr >> 16;
                    out += hex_line(
                        4, 0, QByteArray::fromHex(QByteArray::number(int(upper), 16).rightJustified(4, '0')));
                }
                // A record never crosses a 64 KiB boundary.
                const int room = static_cast<int>(0x10000 - (addr & 0xFFFF));
                const int n = std::min({record, it.value().size() - off, room});
                out += hex_line(0, static_cast<uint16_t>(addr), it.value().mid(off, n));
                off += n;
            }
        }
        if (with_end)
            out += end_line();
        return out;
    }

    // The flash as the module holds it after programming: erased bytes read 0xFF.
    QByteArray flash(uint32_t start, uint32_t end) const
    {
        QByteArray f(static_cast<int>(end - start), static_cast<char>(0xFF));
        for (auto it = runs.cbegin(); it != runs.cend(); ++it)
            for (int i = 0; i < it.value().size(); ++i) {
                const uint32_t a = it.key() + static_cast<uint32_t>(i);
                if (a >= start && a < end)
                    f[static_cast<int>(a - start)] = it.value().at(i);
            }
        return f;
    }
};

// Bytes that differ from block to block: 7 * i + (i >> 8), cut to 8 bits, shifted by `seed`.
inline QByteArray pattern_bytes(int size, int seed = 0)
{
    QByteArray d(size, '\0');
    for (int i = 0; i < size; ++i)
        d[i] = static_cast<char>(7 * i + (i >> 8) + seed);
    return d;
}
