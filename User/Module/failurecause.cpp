/*
 * Turns a failure kind and its arguments into one line of text, translated for the operator or in
 * English for the logs. Both forms come from the same table row, found by kind, and go through the
 * same placeholder filling. The slot holds a single cause behind a mutex, so one thread can note
 * it while another takes a copy.
 */
#include "failurecause.h"

#include <QCoreApplication>

namespace
{

struct CauseText {
    FailureCause::Kind kind;
    const char *shown; // source text of the translation context "FailureCause"
    const char *log;
};

// Rows are found by kind, so their order is free. In both texts of a row %1 is the first argument
// and %2 the second, in the order the enum lists them. A kind without a row, such as kNone, yields
// an empty string.
const CauseText kCauseTexts[] = {
    {FailureCause::kPackageFolderMissing,
     QT_TRANSLATE_NOOP("FailureCause", "升级包文件夹缺失：%1（硬件版本“%2”）"),
     "package folder missing: %1 (hardware version \"%2\")"},
    {FailureCause::kPackageFileMissing,
     QT_TRANSLATE_NOOP("FailureCause", "升级包文件缺失：%1（硬件版本“%2”）"),
     "package file missing: %1 (hardware version \"%2\")"},
    {FailureCause::kPackageFileUnusable, QT_TRANSLATE_NOOP("FailureCause", "升级包文件不可用：%1（%2）"),
     "package file unusable: %1 (%2)"},
    {FailureCause::kPortOpen, QT_TRANSLATE_NOOP("FailureCause", "无法打开串口 %1：%2"),
     "cannot open port %1: %2"},
    {FailureCause::kPortFailed, QT_TRANSLATE_NOOP("FailureCause", "串口 %1 出错（耳机被拔出？）"),
     "port %1 failed (headset unplugged?)"},
    {FailureCause::kNoAnswer, QT_TRANSLATE_NOOP("FailureCause", "设备未应答命令 %1"),
     "the device did not answer command %1"},
    {FailureCause::kRefused, QT_TRANSLATE_NOOP("FailureCause", "设备拒绝了命令 %1（状态 %2）"),
     "the device refused command %1 (status %2)"},
    {FailureCause::kBootMode, QT_TRANSLATE_NOOP("FailureCause", "无线模块未进入启动模式"),
     "the radio module did not enter its boot mode"},
    {FailureCause::kRadioNoAnswer, QT_TRANSLATE_NOOP("FailureCause", "无线模块未应答 %1"),
     "the radio module did not answer %1"},
    {FailureCause::kRadioRefused, QT_TRANSLATE_NOOP("FailureCause", "无线模块拒绝了 %1"),
     "the radio module refused %1"},
    {FailureCause::kCrcMismatch, QT_TRANSLATE_NOOP("FailureCause", "区域 %1 的 CRC 校验不一致"),
     "CRC mismatch in region %1"},
};

// Places %1..%9 in one pass, so a path holding "%2" stays as it is.
QString fill(const QString &form, const QStringList &args)
{
    QString out;
    for (int i = 0; i < form.size(); ++i) {
        // %0, a % at the very end and a number beyond the arguments fail the range test below and
        // are copied as they stand: with two arguments "%3" stays "%3".
        const int n = i + 1 < form.size() && form[i] == '%' ? form[i + 1].digitValue() : -1;
        if (n >= 1 && n <= args.size()) {
            out += args[n - 1];
            ++i;
        } else {
            out += form[i];
        }
    }
    return out;
}

const CauseText *find_text(FailureCause::Kind kind)
{
    for (const CauseText &t : kCauseTexts) {
        if (t.kind == kind)
            return &t;
    }
    return nullptr;
}

} // namespace

QString FailureCause::text() const
{
    const CauseText *t = find_text(kind);
    return t ? fill(QCoreApplication::translate("FailureCause", t->shown), args) : QString();
}

QString FailureCause::log_text() const
{
    const CauseText *t = find_text(kind);
    return t ? fill(QString::fromLatin1(t->log), args) : QString();
}

void FailureCauseSlot::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    cause = FailureCause();
}

void FailureCauseSlot::note(FailureCause::Kind kind, const QStringList &args)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Test and store share one lock, so when two threads note at once the second finds the cause
    // set and leaves it.
    if (!cause.is_set())
        cause = FailureCause{kind, args};
}

FailureCause FailureCauseSlot::get() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return cause;
}

QString command_name(int cmd)
{
    // The mask cuts a sign-extended char back to one byte: -93 becomes "0xA3", while 5 is padded
    // to "0x05".
    return QStringLiteral("0x") + QString::number(cmd & 0xFF, 16).toUpper().rightJustified(2, '0');
}
