// Microphone control on PulseAudio: the source volume for the slider and a peak-detect stream for the meter.
#include "castora/microphone.h"

#include <QPainter>
#include <QPointer>
#include <QSlider>
#include <QTimer>
#include <cmath>
#include <memory>

#include "castora/devices.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "platform/peak_meter.h"
#include "platform/pulse_source.h"

namespace {

constexpr int kPeakMeterPeriodMs = 100;  // the meter's timer (3221)
const QColor kMeterBackground(3, 33, 77);
const QColor kMeterBar(0, 255, 0);

struct MicrophoneState {
    QPointer<QSlider> slider;
    QPointer<LevelMeter> meter;
    std::unique_ptr<platform::PeakMeter> micMeter;  // bound while it is open
};
MicrophoneState mic;

}  // namespace

int sliderToLevel(int position) {
    return std::abs(position - 100);
}
int levelToSlider(int level) {
    return std::abs(level - 100);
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
    if (mic.slider)
        mic.slider->setValue(levelToSlider(level));
}

int micLevel(const std::string& name, int level) {
    WRITE_LOG(LOG_INFO, "set volume for '%s', level=%d", name.c_str(), level);
    if (level < 0) {
        int read = 0;
        if (!platform::readSourceVolume(name, read)) {
            WRITE_LOG(LOG_ERROR, "mixer not found: '%s'", name.c_str());
            return 0;
        }
        return read;
    }
    WRITE_LOG(LOG_INFO, "mic set to: %d", level);
    if (!platform::writeSourceVolume(name, level)) {
        WRITE_LOG(LOG_ERROR, "mixer not found: '%s'", name.c_str());
        return 0;
    }
    return 1;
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
    return mic.micMeter != nullptr;
}

void LevelMeter::unbind() {
    mic.micMeter.reset();
    timer_->stop();
    micPeak_ = 0.0f;
    update();
}

int LevelMeter::activate(const std::string& name) {
    WRITE_LOG(LOG_INFO, "mic activating: %s", name.c_str());
    unbind();
    auto meter = std::make_unique<platform::PeakMeter>();
    if (!meter->open(name))
        return 0;
    mic.micMeter = std::move(meter);
    WRITE_LOG(LOG_INFO, "mic activated: %s, start timer", name.c_str());
    timer_->start();
    update();
    return 1;
}

void LevelMeter::tick() {
    if (!mic.micMeter)
        return;
    float peak = 0.0f;
    if (!mic.micMeter->readPeak(peak)) {
        WRITE_LOG(LOG_ERROR, "hr error: %d", -1);
        return;
    }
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
