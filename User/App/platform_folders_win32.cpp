/*
 * Takes the folders from the environment and the running program's location.
 */
#include "platform_folders.h"

#include <QCoreApplication>
#include <QDir>

QString user_data_folder()
{
    const QString local = QDir::fromNativeSeparators(qEnvironmentVariable("LOCALAPPDATA"));
    // An unset variable fails this test too.
    return QDir::isAbsolutePath(local) ? local : QString();
}

QStringList menu_start_folders()
{
    return {QCoreApplication::applicationDirPath()};
}
