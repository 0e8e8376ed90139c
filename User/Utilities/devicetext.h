#pragma once
// Text that came from a device (its type and version fields) is shown to the operator, in
// the log and in the service record. A control character in it (ESC, BEL, a line break)
// would reach the operator's terminal or split a line, so it is shown as ".".

#include <QString>

// Every control character (C0, DEL, C1) becomes "."; with keep_line_breaks a line feed stays
// (the log's own lines span two lines).
inline QString printable_text(QString text, bool keep_line_breaks = false)
{
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control && !(keep_line_breaks && c == QLatin1Char('\n')))
            c = QLatin1Char('.');
    }
    return text;
}

// A device's text field as it may be printed.
inline QString printable_device_text(const QString &text)
{
    return printable_text(text);
}
