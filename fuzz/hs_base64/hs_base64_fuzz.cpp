// Any bytes as a file for the settings codec, both ways:
//  - decoded: characters outside the Base64 alphabet (padding and line breaks included) are
//    skipped, so the result is that of the alphabet characters alone, and never longer than
//    six bits per alphabet character;
//  - encoded: the result is the standard padded Base64 text of the bytes (carriage returns
//    dropped by the text-mode read), one line, and decodes back to them.
// An empty source leaves the destination alone. The readability check accepts exactly the
// texts (line breaks aside) that the reference encoder gives for their own decoding, so a
// file it accepts loses nothing when it is written back.

#include "filecodebase64.h"
#include "fuzz_support.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <cstdint>

namespace
{

bool IsAlphabet(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Standard Base64 with padding, written out here so that the codec is checked against an
// encoder that shares nothing with it.
QByteArray ReferenceEncode(const QByteArray &in)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    QByteArray out;
    int i = 0;
    for (; i + 2 < in.size(); i += 3) {
        const uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 |
                           static_cast<uint8_t>(in[i + 2]);
        out.append(kAlphabet[v >> 18 & 63]).append(kAlphabet[v >> 12 & 63]);
        out.append(kAlphabet[v >> 6 & 63]).append(kAlphabet[v & 63]);
    }
    if (i + 1 == in.size()) {
        const uint32_t v = static_cast<uint8_t>(in[i]) << 16;
        out.append(kAlphabet[v >> 18 & 63]).append(kAlphabet[v >> 12 & 63]).append("==");
    } else if (i + 2 == in.size()) {
        const uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8;
        out.append(kAlphabet[v >> 18 & 63]).append(kAlphabet[v >> 12 & 63]).append(kAlphabet[v >> 6 & 63]);
        out.append('=');
    }
    return out;
}

void Write(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    FUZZ_REQUIRE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    FUZZ_REQUIRE(f.write(bytes) == bytes.size());
}

// The file's bytes; a missing file reads as `missing`.
QByteArray Read(const QString &path, const QByteArray &missing = QByteArray("<missing>"))
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : missing;
}

// The codec's result for `src`, into a destination that holds a marker beforehand.
QByteArray Run(void (*op)(const QString &, const QString &), const QByteArray &src)
{
    Write("src", src);
    Write("dst", "<untouched>");
    op("src", "dst");
    return Read("dst");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *dir = fuzz_support::EnterScratchDir();
    FUZZ_REQUIRE(dir != nullptr);
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<int>(size));

    QByteArray alphabetOnly;
    for (char c : input)
        if (IsAlphabet(c))
            alphabetOnly.append(c);
    const QByteArray decoded = Run(FileCodeBase64::decode_file, input);
    if (input.isEmpty()) {
        FUZZ_REQUIRE(decoded == "<untouched>");
    } else {
        FUZZ_REQUIRE(decoded.size() <= alphabetOnly.size() * 6 / 8);
        if (!alphabetOnly.isEmpty())
            FUZZ_REQUIRE(Run(FileCodeBase64::decode_file, alphabetOnly) == decoded);
    }

    QByteArray plain = input;
    plain.replace('\r', QByteArray());
    const QByteArray encoded = Run(FileCodeBase64::encode_file, input);
    if (input.isEmpty()) {
        FUZZ_REQUIRE(encoded == "<untouched>");
        return 0;
    }
    FUZZ_REQUIRE(encoded == ReferenceEncode(plain));
    FUZZ_REQUIRE(FileCodeBase64::is_base64_text(encoded));
    QByteArray bare = input;
    bare.replace('\r', QByteArray()).replace('\n', QByteArray());
    FUZZ_REQUIRE(FileCodeBase64::is_base64_text(input) ==
                 (bare.isEmpty() || ReferenceEncode(Run(FileCodeBase64::decode_file, bare)) == bare));
    if (!plain.isEmpty())
        FUZZ_REQUIRE(Run(FileCodeBase64::decode_file, encoded) == plain);
    return 0;
}
