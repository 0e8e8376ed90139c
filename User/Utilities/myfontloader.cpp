/*
 * Loads a font file through QFontDatabase on the first request for its weight and keeps the id, so
 * later requests are answered without loading again. id_slot maps a weight to the member holding
 * its id, where -1 means not loaded; get_font_id fills that member and remove_font resets it.
 */
#include "myfontloader.h"

#include "logline.h"
#include "singleton.h"

#include <QCoreApplication>
#include <QFontDatabase>

namespace
{

struct WeightFiles {
    const char *file;  // loaded, appended to the program folder
    const char *shown; // the name written to the log beside it
    const char *label; // M, B or R in the "FontId_" lines
};

// Indexed by weight number, so the rows must keep the order kMedium 0, kBold 1, kRegular 2.
const WeightFiles kWeightFiles[] = {
    {"/Font/SourceHanSansCN-Medium.otf", "Font/PINGFANG MEDIUM.TTF", "M"},
    {"/Font/SourceHanSansCN-Bold.otf", "Font/PINGFANG BOLD.TTF", "B"},
    {"/Font/SourceHanSansCN-Regular.otf", "Font/PingFang Regular.otf", "R"},
};

} // namespace

MyFontLoader::MyFontLoader() : QObject(nullptr) {}

MyFontLoader::~MyFontLoader()
{
    remove_font(kMedium);
    remove_font(kBold);
    remove_font(kRegular);
}

MyFontLoader *MyFontLoader::get_instance()
{
    return Singleton<MyFontLoader>::get();
}

void MyFontLoader::destroy_instance()
{
    Singleton<MyFontLoader>::destroy(LOG_SITE());
}

int *MyFontLoader::id_slot(int weight)
{
    switch (weight) {
    case kMedium:
        return &font_id_m;
    case kBold:
        return &font_id_b;
    case kRegular:
        return &font_id_r;
    default:
        return nullptr;
    }
}

int MyFontLoader::get_font_id(int weight)
{
    // id_slot turns away unknown weights before the table is indexed: weight 3 returns -1 here.
    int *id = id_slot(weight);
    if (id == nullptr)
        return -1;
    const WeightFiles &files = kWeightFiles[weight];
    if (*id == -1) {
        const QString dir = QCoreApplication::applicationDirPath();
        *id = QFontDatabase::addApplicationFont(dir + files.file);
        qDebug() << dir + files.shown;
    }
    LOG_PLAIN("FontId_%s:%d", files.label, *id);
    return *id;
}

bool MyFontLoader::remove_font(int weight)
{
    int *id = id_slot(weight);
    if (id == nullptr)
        return false;
    if (*id == -1)
        return true;
    LOG_PLAIN("Remove FontId_%s:%d", kWeightFiles[weight].label, *id);
    // When Qt refuses the removal, the id is kept, so a later call can try again.
    if (!QFontDatabase::removeApplicationFont(*id))
        return false;
    *id = -1;
    return true;
}
