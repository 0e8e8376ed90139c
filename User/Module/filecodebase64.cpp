#include "filecodebase64.h"

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace
{

// Text mode drops carriage returns on reading, so the stored text only ever carries LF.
bool read_source(const QString &src, QByteArray &out)
{
    const QFileInfo info(src);
    if (!info.exists() || info.size() == 0)
        return false;
    QFile file(src);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    out = file.readAll();
    return true;
}

// The new content goes to a sibling temporary file that is renamed over dst once it is
// complete, so a process that dies mid-write leaves the old dst intact.
void replace_file(const QString &dst, const QByteArray &bytes)
{
    QSaveFile file(dst);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return;
    file.write(bytes);
    file.commit();
}

} // namespace

void FileCodeBase64::encode_file(const QString &src, const QString &dst)
{
    QByteArray bytes;
    if (read_source(src, bytes))
        replace_file(dst, bytes.toBase64());
}

void FileCodeBase64::decode_file(const QString &src, const QString &dst)
{
    QByteArray bytes;
    if (read_source(src, bytes))
        replace_file(dst, QByteArray::fromBase64(bytes));
}

bool FileCodeBase64::is_base64_text(const QByteArray &text)
{
    QByteArray bare;
    bare.reserve(text.size());
    for (const char c : text)
        if (c != '\r' && c != '\n')
            bare.append(c);
    return QByteArray::fromBase64(bare).toBase64() == bare;
}

bool FileCodeBase64::is_base64_file(const QString &path)
{
    QFile file(path);
    if (!file.exists() || file.size() == 0)
        return true;
    return file.open(QIODevice::ReadOnly) && is_base64_text(file.readAll());
}
