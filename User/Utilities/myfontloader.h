#pragma once
// Registers the tool's own typeface from the "Font" folder beside the program and hands out
// the application font ids. A failed load leaves the id at -1 and is tried again on the
// next request.

#include <QObject>

template <typename T> class Singleton;

class MyFontLoader : public QObject
{
    Q_OBJECT

  public:
    // Weight numbers of get_font_id / remove_font.
    static constexpr int kMedium = 0;
    static constexpr int kBold = 1;
    static constexpr int kRegular = 2;

    static MyFontLoader *get_instance();
    static void destroy_instance();

    int get_font_id(int weight);
    bool remove_font(int weight);

  private:
    friend class Singleton<MyFontLoader>;
    MyFontLoader();
    ~MyFontLoader() override;
    int *id_slot(int weight);

    int font_id_m = -1;
    int font_id_b = -1;
    int font_id_r = -1;
};
