// Small steps of driving the client's real widgets from a test: waiting inside modal loops, finding a
// shown dialog, choosing a list entry as a user does.
#pragma once

#include <QApplication>
#include <QComboBox>
#include <QTimer>
#include <QWidget>
#include <functional>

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

// The user's choice of an entry, as the list reports it (also for the entry already selected).
inline void choose(QComboBox* list, const QString& text) {
    const int index = list->findText(text);
    list->setCurrentIndex(index);
    emit list->activated(index);
}
