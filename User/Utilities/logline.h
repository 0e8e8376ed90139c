#pragma once
// The two line forms every module of the headset tool logs with. Both go through Qt's
// debug output, so the process-wide message handler writes them to "debuglog.txt".
//
//   LOG_TRACE() << "delete";          bracketed trace line: file, line, function, time
//   LOG_PLAIN("Uart Write Success: size = %d", n);   printf-style plain line

#include <QDateTime>
#include <QDebug>
#include <QString>

#define LOG_TRACE()                                                                                   \
    qDebug() << "[" << __FILE__ << ":" << __LINE__ << ":" << __func__                                 \
             << QDateTime::currentDateTime().toString("yyyy/MM/dd hh:mm:ss:zzz") << "]"               \
             << "\n"                                                                                  \
             << ""

#define LOG_PLAIN(...) qDebug(__VA_ARGS__)
