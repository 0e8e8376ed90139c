#pragma once
// Whole-file Base64: the settings store keeps its ini text on disk as one line of standard
// Base64 (padding, no line breaks), exactly what `base64 -w0` prints.

#include <QByteArray>
#include <QObject>
#include <QString>

class FileCodeBase64 : public QObject
{
    Q_OBJECT
  public:
    // Replaces dst with the Base64 text of src. A missing or empty src leaves dst as it is.
    static void encode_file(const QString &src, const QString &dst);
    // Replaces dst with the decoding of src; characters outside the Base64 alphabet, line
    // breaks and padding are skipped. A missing or empty src leaves dst as it is.
    static void decode_file(const QString &src, const QString &dst);

    // True when text, line breaks aside, is standard padded Base64 that the encoding of its
    // own decoding gives back, so writing the decoded text back loses nothing.
    static bool is_base64_text(const QByteArray &text);
    // The same for a file; a missing or empty file holds nothing to lose and counts as true.
    static bool is_base64_file(const QString &path);
};
