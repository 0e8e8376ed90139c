#pragma once
// Finding the device card's widgets by object name, for the tests that drive a card.

#include "devcarddialog.h"

#include <QStackedWidget>
#include <QWidget>

template <typename T> T *child(QWidget *card, const char *name)
{
    T *w = card->findChild<T *>(name);
    if (w == nullptr)
        qFatal("no widget %s", name);
    return w;
}

// The index of the page the card shows.
inline int page(DevCardDialog *card)
{
    return child<QStackedWidget>(card, "stackedWidget")->currentIndex();
}
