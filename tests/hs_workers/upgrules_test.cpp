// The upgrade rules as plain functions: which parts a request renews, the three requests a card
// builds and what the card knows of the device after a run succeeded.

#include "upgrules.h"

#include <gtest/gtest.h>

namespace
{

// A slave headset on HW1 whose package offers both roles' firmware.
CardInfo slave_card()
{
    CardInfo info;
    info.dev_type = kDevTypeSlave;
    info.dev_type_text = "t3947-PU";
    info.hd_ver = "HW1";
    info.mcu_ver = "PU-M1.0";
    info.zek_ver = "Z1.0";
    info.upg_mcu_ver = "PU-M2.0";
    info.upg_zek_ver = "Z1.0";
    info.pu_mcu_ver = "PU-M2.0";
    info.pu_zek_ver = "Z1.0";
    info.bs_mcu_ver = "BS-M3.0";
    info.bs_zek_ver = "Z3.0";
    return info;
}

struct MaskRow {
    const char *name;
    const char *upg_mcu, *mcu, *upg_zek, *zek;
    int mask;
};

class UpgradeMask : public testing::TestWithParam<MaskRow>
{
};

TEST_P(UpgradeMask, RenewsWhatTheOfferDoesNotContain)
{
    const MaskRow &row = GetParam();
    UpgRequest req;
    req.upg_mcu_ver = row.upg_mcu;
    req.mcu_ver = row.mcu;
    req.upg_zek_ver = row.upg_zek;
    req.zek_ver = row.zek;
    EXPECT_EQ(upgrade_mask(req), row.mask);
}

const MaskRow kMaskRows[] = {
    {"both_current", "PU-M2.0", "PU-M2.0", "Z1", "Z1", 0},
    {"mcu_behind", "PU-M2.0", "PU-M1.0", "Z1", "Z1", kUpgMaskMcu},
    {"radio_behind", "PU-M2.0", "PU-M2.0", "Z2", "Z1", kUpgMaskZek},
    // containment, not equality: the offered text holds the reported one
    {"offer_holds_the_report", "PU-M2.0-rc", "M2.0", "Z1", "Z1", 0},
    // versions are never ordered: an older offer that differs renews too
    {"older_offer", "PU-M1.0", "PU-M2.0", "Z1", "Z1", kUpgMaskMcu},
    // a change of role's placeholder renews both unless the package offers it itself
    {"placeholder", "BS-M3.0", "V0.0.0.0", "Z3.0", "V0.0.0.0", kUpgMaskMcu | kUpgMaskZek},
    {"placeholder_offered", "V0.0.0.0", "V0.0.0.0", "V0.0.0.0", "V0.0.0.0", 0},
    // a version the device did not report is contained in any offer
    {"nothing_reported", "PU-M2.0", "", "Z1", "", 0},
    {"nothing_offered", "", "PU-M1.0", "", "Z1", kUpgMaskMcu | kUpgMaskZek},
};
INSTANTIATE_TEST_SUITE_P(Rules, UpgradeMask, testing::ValuesIn(kMaskRows),
                         [](const testing::TestParamInfo<MaskRow> &p) { return std::string(p.param.name); });

struct RequestRow {
    const char *name;
    UpgForm form;
    int dev_type;
    const char *mcu, *zek, *upg_mcu, *upg_zek;
    const char *operation;
};

class CardRequest : public testing::TestWithParam<RequestRow>
{
};

TEST_P(CardRequest, FormGivesRoleVersionsAndOperation)
{
    const RequestRow &row = GetParam();
    const UpgRequest req = upgrade_request(slave_card(), row.form);
    EXPECT_EQ(req.dev_type, row.dev_type);
    EXPECT_EQ(req.mcu_ver, row.mcu);
    EXPECT_EQ(req.zek_ver, row.zek);
    EXPECT_EQ(req.hd_ver, "HW1"); // the image folders are always the device's own
    EXPECT_EQ(req.upg_mcu_ver, row.upg_mcu);
    EXPECT_EQ(req.upg_zek_ver, row.upg_zek);
    EXPECT_EQ(installed_mcu_version(slave_card(), row.form), row.upg_mcu);
    EXPECT_EQ(upgrade_operation(row.form), row.operation);
}

const RequestRow kRequestRows[] = {
    // the card's own firmware: what the device reported against what its role is offered
    {"own", UpgForm::Own, kDevTypeSlave, "PU-M1.0", "Z1.0", "PU-M2.0", "Z1.0", "upgrade"},
    {"to_master", UpgForm::ToMaster, kDevTypeMaster, "V0.0.0.0", "V0.0.0.0", "BS-M3.0", "Z3.0",
     "role change to master"},
    {"to_slave", UpgForm::ToSlave, kDevTypeSlave, "V0.0.0.0", "V0.0.0.0", "PU-M2.0", "Z1.0",
     "role change to slave"},
};
INSTANTIATE_TEST_SUITE_P(Rules, CardRequest, testing::ValuesIn(kRequestRows),
                         [](const testing::TestParamInfo<RequestRow> &p) {
                             return std::string(p.param.name);
                         });

TEST(RetryForm, RepeatsTheFailedChangeOfRole)
{
    EXPECT_EQ(retry_form(true, false), UpgForm::ToMaster);
    EXPECT_EQ(retry_form(false, true), UpgForm::ToSlave);
    EXPECT_EQ(retry_form(false, false), UpgForm::Own);
    EXPECT_EQ(retry_form(true, true), UpgForm::ToMaster); // the master flag is asked first
}

struct ApplyRow {
    const char *name;
    UpgForm form;
    int dev_type;
    const char *type_text, *mcu, *zek, *upg_mcu;
};

class ApplyUpgrade : public testing::TestWithParam<ApplyRow>
{
};

TEST_P(ApplyUpgrade, CardKnowsWhatTheDeviceNowHolds)
{
    const ApplyRow &row = GetParam();
    CardInfo info = slave_card();
    apply_upgrade(info, row.form);
    EXPECT_EQ(info.dev_type, row.dev_type);
    EXPECT_EQ(info.dev_type_text, row.type_text);
    EXPECT_EQ(info.mcu_ver, row.mcu);
    EXPECT_EQ(info.zek_ver, row.zek);
    EXPECT_EQ(info.upg_mcu_ver, row.upg_mcu);
    // the offers of both roles stay, for the change back
    EXPECT_EQ(info.bs_mcu_ver, "BS-M3.0");
    EXPECT_EQ(info.pu_mcu_ver, "PU-M2.0");
}

const ApplyRow kApplyRows[] = {
    {"own", UpgForm::Own, kDevTypeSlave, "t3947-PU", "PU-M2.0", "Z1.0", "PU-M2.0"},
    {"to_master", UpgForm::ToMaster, kDevTypeMaster, "t3947-BS", "BS-M3.0", "Z3.0", "BS-M3.0"},
    {"to_slave", UpgForm::ToSlave, kDevTypeSlave, "t3947-PU", "PU-M2.0", "Z1.0", "PU-M2.0"},
};
INSTANTIATE_TEST_SUITE_P(Rules, ApplyUpgrade, testing::ValuesIn(kApplyRows),
                         [](const testing::TestParamInfo<ApplyRow> &p) { return std::string(p.param.name); });

TEST(TypeText, ByRole)
{
    EXPECT_EQ(type_text_of(kDevTypeMaster), "t3947-BS");
    EXPECT_EQ(type_text_of(kDevTypeSlave), "t3947-PU");
    EXPECT_EQ(type_text_of(kDevTypeRoleNotSet), "t3947-XX");
}

} // namespace
