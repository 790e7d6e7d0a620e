// SPDX-License-Identifier: GPL-3.0-or-later
// Small steps of driving the client's real widgets from a test: the application as the client makes it,
// waiting inside modal loops, finding a shown dialog, reading a list's entries and choosing one as a user
// does.
#pragma once

#include <QApplication>
#include <QComboBox>
#include <QStringList>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <ostream>

#include "castora/castora.h"
#include "platform/gl_window.h"

// The process's QApplication, made once as the client's main() makes it.
inline QApplication* clientApplication() {
    static int argc = 1;
    static char name[] = "castora";
    static char* argv[] = {name, nullptr};
    static QApplication* instance = nullptr;
    if (!instance) {
        platform::initX11Threads();
        instance = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        initClientResources();
    }
    return instance;
}

// Runs `step` from the event loop every 50 ms (inside modal dialogs' loops too) until it returns true.
inline void whenReady(std::function<bool()> step) {
    auto* timer = new QTimer();
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [timer, step] {
        if (step())
            timer->deleteLater();
    });
    timer->start();
}

template <typename T>
T* visibleDialog(const char* name) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == name && w->isVisible())
            return qobject_cast<T*>(w);
    return nullptr;
}

// The entries a list offers, in its order.
inline QStringList entries(const QComboBox* list) {
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts << list->itemText(i);
    return texts;
}

// Lists in a failure's message as their texts.
inline void PrintTo(const QStringList& list, std::ostream* out) {
    *out << '{' << list.join(", ").toStdString() << '}';
}

// The user's choice of an entry, as the list reports it (also for the entry already selected).
inline void choose(QComboBox* list, const QString& text) {
    const int index = list->findText(text);
    list->setCurrentIndex(index);
    emit list->activated(index);
}
