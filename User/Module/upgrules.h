#pragma once
// The rules of what an upgrade installs: which parts of a device a request renews (the version
// match rule), the requests a card builds for its own role and for a change of role, and what
// the card knows of the device after one succeeded. Plain functions of plain records, beside
// the package's version list (UpgVerManage) they read.

#include "cardinfo.h"

#include <QString>

// What the card asks the upgrade worker for: the device's role and versions and the versions
// the package offers.
struct UpgRequest {
    int dev_type = kDevTypeMaster; // kDevTypeMaster or kDevTypeSlave
    QString mcu_ver;               // reported, or "V0.0.0.0" to force the upgrade on a change of role
    QString zek_ver;
    QString hd_ver; // selects the image folders of the package
    QString upg_mcu_ver;
    QString upg_zek_ver;
};

// The three requests a card builds: its own role's firmware, or a change of role.
enum class UpgForm { Own, ToMaster, ToSlave };

constexpr int kUpgMaskMcu = 0x01;
constexpr int kUpgMaskZek = 0x02;

// The parts a request renews: kUpgMaskMcu when the offered MCU version does not contain the
// current one, kUpgMaskZek the same for the radio; 0 when both are current.
int upgrade_mask(const UpgRequest &req);

// The request of a form. A change of role gives the placeholder "V0.0.0.0" as current
// versions, so both processors get the new role's firmware whenever one is offered.
UpgRequest upgrade_request(const CardInfo &info, UpgForm form);

// The form a retry repeats: the change of role that failed, else the card's own upgrade.
UpgForm retry_form(bool to_master, bool to_slave);

// The MCU version a run of this form installs (the upgrading page names it).
QString installed_mcu_version(const CardInfo &info, UpgForm form);

// The card's record after a run of this form succeeded: the new role and its offered
// versions, which the device now reports.
void apply_upgrade(CardInfo &info, UpgForm form);

// "upgrade", "role change to master", "role change to slave": the service record's operation.
QString upgrade_operation(UpgForm form);

// The type text a device of this role reports ("t3947-BS", "t3947-PU", else "t3947-XX").
QString type_text_of(int dev_type);
