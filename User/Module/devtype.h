#pragma once
// The device type codes: the role the device's identify answer names, as the device record,
// the card and the upgrade package use it.

enum DevTypeCode : int {
    kDevTypeMaster = 0,     // "t3947-BS", the master headset
    kDevTypeSlave = 1,      // "t3947-PU", the slave headset
    kDevTypeRoleNotSet = 2, // "t3947-XX", a headset whose role is not set
};
