/*
 * Turns the devices found by a probe pass into card windows and keeps the list of open cards. Once
 * start_manage has connected the probe's signal, each delivery runs slot_find_dev, which copies
 * the device list and gives every record to add_card. A card that finishes reports to
 * slot_Dialog_finished, which drops its entry and announces when the last one has gone.
 * state_mutex guards the started flag and list_mutex the card list, which the probe's thread also
 * reads through has_card.
 */
#include "uimanage.h"

#include "devcarddialog.h"
#include "logline.h"
#include "settingmanage.h"
#include "singleton.h"
#include "uartprobe.h"
#include "upgvermanage.h"

#include <QPoint>

#include <cstring>
#include <mutex>

namespace
{

QVariant setting(const char *key)
{
    return SettingManage::get_instance()->get_value(key);
}

} // namespace

UiManage::UiManage() : QObject(nullptr) {}

UiManage::~UiManage() = default;

UiManage *UiManage::get_instance()
{
    return Singleton<UiManage>::get();
}

void UiManage::destroy_instance()
{
    Singleton<UiManage>::destroy(LOG_SITE());
}

void UiManage::start_manage()
{
    // The probe's singleton lock is never taken under state_mutex: the probe's end takes them
    // the other way round (its destructor delivers the loop's last call to slot_find_dev).
    UartProbe *probe = UartProbe::get_instance();
    std::lock_guard<std::mutex> lock(state_mutex);
    // A second connection would run slot_find_dev twice for each signal.
    if (started) {
        LOG_PLAIN("Already started");
        return;
    }
    // The probe waits until the cards of its pass exist, so the device list it hands over
    // cannot change underneath.
    connect(probe, &UartProbe::signal_find_dev, this, &UiManage::slot_find_dev, Qt::BlockingQueuedConnection);
    started = true;
}

void UiManage::stop_manage()
{
    UartProbe *probe = UartProbe::get_instance();
    std::lock_guard<std::mutex> lock(state_mutex);
    if (!started) {
        LOG_PLAIN("Not Start");
        return;
    }
    // Disconnected first, so no further pass is delivered while signal_stop asks the open cards to
    // close. state_mutex is held during the emit and is not recursive: a slot that runs directly
    // from it must not call start_manage, stop_manage or slot_find_dev.
    disconnect(probe, &UartProbe::signal_find_dev, this, &UiManage::slot_find_dev);
    emit signal_stop();
    started = false;
}

void UiManage::slot_find_dev()
{
    // A delivery that was under way when the manager stopped (the program's end) opens no card.
    {
        // The lock covers only this check, so the cards are built without holding state_mutex.
        std::lock_guard<std::mutex> lock(state_mutex);
        if (!started)
            return;
    }
    const QList<DevInfo> devs = UartProbe::get_instance()->dev_list_copy();
    for (const DevInfo &dev : devs)
        add_card(dev);
}

void UiManage::slot_not_find_dev() {}

// Returns 0 when a card was opened and -1 when the port already has one.
int UiManage::add_card(const DevInfo &dev)
{
    CardInfo info;
    info.ms_func = setting("Config/MS_Func").toInt();
    info.language = setting("Config/Language").toInt();
    info.logo = setting("Config/Logo").toInt();
    info.app_ver = setting("Version/V").toString();

    // The fields have a fixed size and may lack a terminating zero, so each is read with its size
    // as the limit.
    info.port_name = dev_info_text(dev.port_name, sizeof(dev.port_name));
    info.mcu_ver = dev_info_text(dev.mcu_ver, sizeof(dev.mcu_ver));
    info.zek_ver = dev_info_text(dev.zek_ver, sizeof(dev.zek_ver));
    info.hd_ver = dev_info_text(dev.hd_ver, sizeof(dev.hd_ver));
    info.dev_type = dev.dev_type_code;
    info.dev_type_text = dev_info_text(dev.dev_type, sizeof(dev.dev_type));
    UpgVerManage *upg = UpgVerManage::get_instance();
    info.upg_mcu_ver = upg->get_upg_app_ver(info.hd_ver, info.dev_type);
    info.upg_zek_ver = upg->get_upg_zek_ver(info.hd_ver, info.dev_type);
    // The fixed type codes 1 and 0 fetch the versions for both types, whatever type the device
    // itself reported.
    info.pu_mcu_ver = upg->get_upg_app_ver(info.hd_ver, 1);
    info.pu_zek_ver = upg->get_upg_zek_ver(info.hd_ver, 1);
    info.bs_mcu_ver = upg->get_upg_app_ver(info.hd_ver, 0);
    info.bs_zek_ver = upg->get_upg_zek_ver(info.hd_ver, 0);

    DevCardDialog *card = nullptr;
    {
        // The search and the append share one lock, so two calls cannot both find the port free
        // and open two cards for it.
        std::lock_guard<std::mutex> lock(list_mutex);
        for (const CardEntry &entry : card_list) {
            if (strncmp(entry.dev.port_name, dev.port_name, sizeof(dev.port_name)) == 0)
                return -1;
        }
        // The count before the append: 0 for the first card, 2 when two are open. It can repeat
        // after a card closes, so it is no lasting identifier.
        info.index = card_list.size();
        card = new DevCardDialog(info, nullptr);
        card->setModal(false);
        // Qt deletes the card when it closes; card_list only borrows the pointer, so the entry has
        // to be removed when the card reports its end.
        card->setAttribute(Qt::WA_DeleteOnClose);
        connect(card, &DevCardDialog::signal_Dialog_finished, this, &UiManage::slot_Dialog_finished);
        connect(this, &UiManage::signal_stop, card, &DevCardDialog::slot_close);
        card_list.append(CardEntry{card, dev});
        LOG_PLAIN("Add a DevCardDialog:%p", static_cast<void *>(card));
    }
    card->show();
    // Read after show, because Qt places a dialog when it is first shown. Index 0 stays there and
    // index 2 moves right by twice kCardFanOutPx.
    const QPoint pos = card->pos();
    card->move(pos.x() + kCardFanOutPx * info.index, pos.y());
    return 0;
}

void UiManage::slot_Dialog_finished(void *pUi)
{
    LOG_PLAIN("DevCardDialog finished:%p", pUi);
    // A card that is no longer listed emits nothing, so a repeated report cannot announce the end
    // twice. remove_card has released list_mutex by the time is_list_empty takes it.
    if (remove_card(static_cast<DevCardDialog *>(pUi)) && is_list_empty())
        emit signal_UiList_all_finished();
}

bool UiManage::remove_card(DevCardDialog *card)
{
    std::lock_guard<std::mutex> lock(list_mutex);
    for (int i = 0; i < card_list.size(); ++i) {
        // Only the address is compared; the card is not read to find its entry.
        if (card_list[i].card == card) {
            disconnect(card, &DevCardDialog::signal_Dialog_finished, this, &UiManage::slot_Dialog_finished);
            disconnect(this, &UiManage::signal_stop, card, &DevCardDialog::slot_close);
            card_list.removeAt(i);
            return true;
        }
    }
    return false;
}

bool UiManage::has_card(const QString &port_name)
{
    // The probe calls this from its own thread before it opens a port; true makes it leave the
    // port to the card.
    std::lock_guard<std::mutex> lock(list_mutex);
    for (const CardEntry &entry : card_list) {
        if (dev_info_text(entry.dev.port_name, sizeof(entry.dev.port_name)) == port_name)
            return true;
    }
    return false;
}

bool UiManage::is_list_empty()
{
    std::lock_guard<std::mutex> lock(list_mutex);
    return card_list.isEmpty();
}
