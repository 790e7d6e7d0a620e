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

namespace {

// The steps of a volume operation that failed, each with its own line, as the mixer's steps had.
int volumeFailed(platform::VolumeResult result, const std::string& name) {
    switch (result) {
        case platform::VolumeResult::Ok:
            return 1;
        case platform::VolumeResult::NoServer:
            writeLog(__FILE__, __LINE__, "getMixerByName", LOG_ERROR, "mixerOpen: %d",
                     platform::lastVolumeError());
            break;
        case platform::VolumeResult::NotFound:
            break;
        case platform::VolumeResult::ControlsUnreadable:
            writeLog(__FILE__, __LINE__, "mixerGetControls", LOG_ERROR, "mixerGetLineControls: %d",
                     platform::lastVolumeError());
            writeLog(__FILE__, __LINE__, "micLevel", LOG_ERROR, "mixerGetControls error");
            return 0;
        case platform::VolumeResult::SetFailed:
            writeLog(__FILE__, __LINE__, "micLevel", LOG_ERROR, "mixerSetControlDetails: %d",
                     platform::lastVolumeError());
            return 0;
    }
    writeLog(__FILE__, __LINE__, "micLevel", LOG_ERROR, "mixer not found: '%s'", name.c_str());
    return 0;
}

}  // namespace

int micLevel(const std::string& name, int level) {
    WRITE_LOG(LOG_INFO, "set volume for '%s', level=%d", name.c_str(), level);
    if (level < 0) {
        int read = 0;
        platform::VolumeResult result = platform::readSourceVolume(name, read);
        return result == platform::VolumeResult::Ok ? read : volumeFailed(result, name);
    }
    WRITE_LOG(LOG_INFO, "mic set to: %d", level);
    return volumeFailed(platform::writeSourceVolume(name, level), name);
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

// The meter's lines carry the names the log's readers know: micActivate and the timer's WndLevelProc.
#define MIC_ACTIVATE_LOG(level, ...) writeLog(__FILE__, __LINE__, "micActivate", (level), __VA_ARGS__)

int LevelMeter::activate(const std::string& name) {
    MIC_ACTIVATE_LOG(LOG_INFO, "mic activating: %s", name.c_str());
    unbind();
    auto meter = std::make_unique<platform::PeakMeter>();
    if (!meter->open(name))
        return 0;
    mic.micMeter = std::move(meter);
    MIC_ACTIVATE_LOG(LOG_INFO, "mic activated: %s, start timer", name.c_str());
    timer_->start();
    update();
    return 1;
}

void LevelMeter::tick() {
    if (!mic.micMeter)
        return;
    float peak = 0.0f;
    if (!mic.micMeter->readPeak(peak)) {
        writeLog(__FILE__, __LINE__, "WndLevelProc", LOG_ERROR, "hr error: %d", -1);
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
