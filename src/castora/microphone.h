// SPDX-License-Identifier: GPL-3.0-or-later
// Microphone control: the recording volume behind the slider and the level meter beside it.
#pragma once

#include <QWidget>
#include <string>

#include "castora/session/microphone_control.h"

class QSlider;
class QTimer;

// Selects microphone `index` (-1 keeps the current one), binds the meter to it and moves the slider to
// its volume. GUI thread.
void setMic(int index);

// True when `level` differs from the level the slider last showed (set from the source or released
// at), and records it. A release that leaves the thumb where it was writes nothing: a source boosted
// above 100 % shows at the top and keeps its volume until the user moves the thumb. GUI thread.
bool sliderLevelChanged(int level);

// Binds the meter to the microphone `name` and starts its 100 ms timer. 1 when bound, else 0.
int micActivate(const std::wstring& name);

// Slider position p (0 at the top) and level L: L = |p - 100|, p = |L - 100|.
int sliderToLevel(int position);
int levelToSlider(int level);

// The level window: a dark-blue bar area with a green bar as high as the last peak; white while no
// microphone is bound.
class LevelMeter : public QWidget {
    Q_OBJECT
public:
    explicit LevelMeter(QWidget* parent);
    float peak() const { return micPeak_; }
    bool bound() const;

    // The timer and meter handling of micActivate; see there.
    int activate(const std::string& name);
    void unbind();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void tick();

    QTimer* timer_;
    float micPeak_ = 0.0f;
};

// The slider setMic moves and the meter micActivate binds; registered by the main window.
void registerMicWidgets(QSlider* slider, LevelMeter* meter);
