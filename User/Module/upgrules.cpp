/*
 * Decides which firmware parts an upgrade renews and how the card's record changes afterwards.
 * upgrade_request turns the record and a form into a request, upgrade_mask compares the request's
 * offered versions with its current ones, and after a success apply_upgrade writes the offered
 * versions back as the installed ones. No state is kept between calls, and only apply_upgrade
 * changes its argument.
 */
#include "upgrules.h"

#include "upgvermanage.h"

namespace
{
// The role placeholder makes the worker upgrade both processors for the new role.
const char *const kNoVersion = "V0.0.0.0";
} // namespace

int upgrade_mask(const UpgRequest &req)
{
    int mask = 0;
    if (!UpgVerManage::version_is_current(req.upg_mcu_ver, req.mcu_ver))
        mask |= kUpgMaskMcu;
    if (!UpgVerManage::version_is_current(req.upg_zek_ver, req.zek_ver))
        mask |= kUpgMaskZek;
    return mask;
}

UpgRequest upgrade_request(const CardInfo &info, UpgForm form)
{
    UpgRequest req;
    req.hd_ver = info.hd_ver;
    if (form == UpgForm::Own) {
        req.dev_type = info.dev_type;
        req.mcu_ver = info.mcu_ver;
        req.zek_ver = info.zek_ver;
        req.upg_mcu_ver = info.upg_mcu_ver;
        req.upg_zek_ver = info.upg_zek_ver;
        return req;
    }
    const bool master = form == UpgForm::ToMaster;
    req.dev_type = master ? kDevTypeMaster : kDevTypeSlave;
    req.mcu_ver = req.zek_ver = kNoVersion;
    req.upg_mcu_ver = master ? info.bs_mcu_ver : info.pu_mcu_ver;
    req.upg_zek_ver = master ? info.bs_zek_ver : info.pu_zek_ver;
    return req;
}

// When both flags are set, the change to master wins.
UpgForm retry_form(bool to_master, bool to_slave)
{
    return to_master ? UpgForm::ToMaster : to_slave ? UpgForm::ToSlave : UpgForm::Own;
}

QString installed_mcu_version(const CardInfo &info, UpgForm form)
{
    return upgrade_request(info, form).upg_mcu_ver;
}

void apply_upgrade(CardInfo &info, UpgForm form)
{
    // A change of role has to replace the offered versions first, because the two copies at the
    // end take the installed versions from them for every form.
    if (form != UpgForm::Own) {
        const UpgRequest req = upgrade_request(info, form);
        info.dev_type = req.dev_type;
        info.dev_type_text = type_text_of(req.dev_type);
        info.upg_mcu_ver = req.upg_mcu_ver;
        info.upg_zek_ver = req.upg_zek_ver;
    }
    info.mcu_ver = info.upg_mcu_ver;
    info.zek_ver = info.upg_zek_ver;
}

QString upgrade_operation(UpgForm form)
{
    switch (form) {
    case UpgForm::ToMaster:
        return QStringLiteral("role change to master");
    case UpgForm::ToSlave:
        return QStringLiteral("role change to slave");
    case UpgForm::Own:
        break;
    }
    return QStringLiteral("upgrade");
}

QString type_text_of(int dev_type)
{
    switch (dev_type) {
    case kDevTypeMaster:
        return QStringLiteral("t3947-BS");
    case kDevTypeSlave:
        return QStringLiteral("t3947-PU");
    default:
        return QStringLiteral("t3947-XX");
    }
}
