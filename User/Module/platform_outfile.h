#pragma once
// The tool's own output files (debuglog.txt, records/service.csv) below a working folder
// that others may write to: a planted symbolic link must not make the tool empty or append
// to a file elsewhere, and a FIFO or device is never opened as one.

#include <QFile>
#include <QString>

// Opens `file` (its file name set) for writing, emptied (`append` false) or appending, created
// with the usual permissions when it is new. A final symbolic link is never followed and only a
// regular file is opened: false with `refused` true and the reason ("a symbolic link", "not a
// regular file"). Any other failure: false, `refused` false, the system's text.
bool open_output_file(QFile &file, bool append, QString &reason, bool &refused);
