// SPDX-License-Identifier: GPL-3.0-or-later
// Microphone control on PulseAudio: the source volume for the slider and a peak-detect stream for the meter.
#include "castora/microphone.h"

#include <QPainter>
#include <QPointer>
#include <QSlider>
#include <QTimer>
#include <cmath>

#include "castora/session/devices.h"
#include "castora/session/microphone_control.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace {

constexpr int kPeakMeterPeriodMs = 100;  // the meter's timer (3221)
const QColor kMeterBackground(3, 33, 77);
const QColor kMeterBar(0, 255, 0);

struct MicrophoneState {
    QPointer<QSlider> slider;
    QPointer<LevelMeter> meter;
    MicrophonePeak micMeter;  // the meter's source, bound while it is open
    int sliderLevel = -1;  // the level the slider was last moved to or set from the source
};
MicrophoneState mic;

}  // namespace

int sliderToLevel(int position) {
    return std::abs(position - 100);
}
int levelToSlider(int level) {
    return std::abs(level - 100);
}

bool sliderLevelChanged(int level) {
    if (level == mic.sliderLevel)
        return false;
    mic.sliderLevel = level;
    return true;
}

void registerMicWidgets(QSlider* slider, LevelMeter* meter) {
    mic.slider = slider;
    mic.meter = meter;
}

void setMic(int index) {
    if (index >= 0)
        selectedMic = index;
    if (micList.empty())
        return;
    std::string name = getDevice(1);
    if (name.empty())
        return;
    micActivate(utf8ToWide(name));
    int level = micLevel(name, -1);
    WRITE_LOG(LOG_INFO, "current level mic: %d", level);
    mic.sliderLevel = level;
    if (mic.slider)
        mic.slider->setValue(levelToSlider(level));
}

int micActivate(const std::wstring& name) {
    if (!mic.meter)
        return 0;
    return mic.meter->activate(wideToUtf8(name));
}

LevelMeter::LevelMeter(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    setObjectName("level");
    timer_->setInterval(kPeakMeterPeriodMs);
    connect(timer_, &QTimer::timeout, this, &LevelMeter::tick);
}

bool LevelMeter::bound() const {
    return mic.micMeter.bound();
}

void LevelMeter::unbind() {
    mic.micMeter.unbind();
    timer_->stop();
    micPeak_ = 0.0f;
    update();
}

int LevelMeter::activate(const std::string& name) {
    unbind();
    if (!mic.micMeter.bind(name))
        return 0;
    timer_->start();
    update();
    return 1;
}

void LevelMeter::tick() {
    float peak = 0.0f;
    if (!mic.micMeter.read(peak))
        return;
    micPeak_ = peak;
    update();
}

// DrawPeakMeter: the bar grows from the bottom, its height proportional to the linear peak.
void LevelMeter::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const int w = width();
    const int h = height();
    if (!bound()) {
        painter.fillRect(0, 0, w, h, Qt::white);
        return;
    }
    painter.fillRect(0, 0, w, h, kMeterBackground);
    int top = static_cast<int>(static_cast<float>(h) - static_cast<float>(h) * micPeak_);
    painter.fillRect(QRect(QPoint(0, top), QPoint(w - 1, h - 1)), kMeterBar);
}
