#pragma once
// Why a device operation failed, as the worker knew it at the step that failed: shown as one
// line under a card's failure question, written to debuglog.txt and to the service record.

#include <QString>
#include <QStringList>

#include <mutex>

struct FailureCause {
    enum Kind {
        kNone,
        kPackageFolderMissing, // full folder path, hardware version
        kPackageFileMissing,   // full path, hardware version
        kPackageFileUnusable,  // path, what is wrong with it
        kPortOpen,             // port, OS error text
        kPortFailed,           // port
        kNoAnswer,             // command
        kRefused,              // command, status
        kBootMode,             // -
        kRadioNoAnswer,        // primitive
        kRadioRefused,         // primitive
        kCrcMismatch,          // region
    };
    Kind kind = kNone;
    QStringList args;

    bool is_set() const { return kind != kNone; }
    // The operator's line, in the language of the installed translation.
    QString text() const;
    // The same in English, for debuglog.txt and the service record.
    QString log_text() const;
};

// The first cause noted since the last clear wins: the innermost step that failed knows the
// most, and the steps above it only fill in when it said nothing. Thread-safe, because a
// worker notes causes on its own thread and its card reads them on the GUI thread.
class FailureCauseSlot
{
  public:
    void clear();
    void note(FailureCause::Kind kind, const QStringList &args = {});
    FailureCause get() const;

  private:
    mutable std::mutex mutex;
    FailureCause cause;
};

// "0xA3" for a command byte.
QString command_name(int cmd);
