/*
 * Passes XDG_DATA_HOME and the home path to data_home_folder; names no menu folders.
 */
#include "platform_folders.h"

#include "startup.h"

#include <QDir>

QString user_data_folder()
{
    return data_home_folder(qEnvironmentVariable("XDG_DATA_HOME"), QDir::homePath());
}

QStringList menu_start_folders()
{
    return {};
}
