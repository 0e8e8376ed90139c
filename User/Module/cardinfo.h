#pragma once
// What a device card is given when it opens: the settings it needs, the device's role and
// versions as the probe reported them, and the versions the upgrade package offers.

#include "devtype.h"

#include <QString>

struct CardInfo {
    int ms_func = 0;
    int index = 0;
    int logo = 0;
    int language = 0;
    int dev_type = kDevTypeMaster;
    QString dev_type_text; // as the device reported it (bytes 64-79 of the record)
    QString port_name;
    QString mcu_ver;
    QString zek_ver;
    QString hd_ver;
    QString upg_mcu_ver;
    QString upg_zek_ver;
    QString pu_mcu_ver;
    QString pu_zek_ver;
    QString bs_mcu_ver;
    QString bs_zek_ver;
    QString app_ver;
};
