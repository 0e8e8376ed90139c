#pragma once
// Card manager: opens one DevCardDialog per port the probe found, keeps the list of open
// cards and tells the main window when the last one has closed.

#include "cardinfo.h"
#include "devinfo.h"

#include <QList>
#include <QObject>
#include <QString>

#include <mutex>

class DevCardDialog;

struct CardEntry {
    DevCardDialog *card;
    DevInfo dev;
};

template <typename T> class Singleton;

class UiManage : public QObject
{
    Q_OBJECT

  public:
    // Cards fan out to the right by this much per card already open.
    static constexpr int kCardFanOutPx = 20;

    static UiManage *get_instance();
    static void destroy_instance();

    void start_manage();
    void stop_manage();
    bool has_card(const QString &port_name);
    bool is_list_empty();
    int add_card(const DevInfo &dev);
    // Drops the entry of a card; false when the card had none.
    bool remove_card(DevCardDialog *card);

  signals:
    void signal_UiList_all_finished();
    void signal_stop();

  private slots:
    void slot_find_dev();
    void slot_not_find_dev();
    void slot_Dialog_finished(void *pUi);

  private:
    friend class Singleton<UiManage>;
    UiManage();
    ~UiManage() override;

    bool started = false;
    std::mutex state_mutex;
    QList<CardEntry> card_list;
    std::mutex list_mutex;
};
