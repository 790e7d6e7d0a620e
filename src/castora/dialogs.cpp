// SPDX-License-Identifier: GPL-3.0-or-later
// The dialogs. Geometry follows the dialog templates in dialog units of each dialog's font.
#include "castora/dialogs.h"

#include <QAction>
#include <QComboBox>
#include <algorithm>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>

#include "api/service_operations.h"
#include "castora/service_flows.h"
#include "castora/session/capture_pipeline.h"
#include "castora/session/devices.h"
#include "castora/feedback.h"
#include "castora/microphone.h"
#include "castora/shell.h"
#include "castora/ui_texts.h"
#include "foundation/app_record.h"
#include "foundation/log.h"
#include "foundation/settings.h"

namespace {

// The bar steps every 100 ms through values 0 to kProgressMax and then back to 0, so the ten
// values take one second per cycle.
constexpr int kLoadingTimerMs = 100;  // the loading dialog's timer (3222)
constexpr int kProgressMax = 9;
// closeClicked stores at most this many characters of the key field's text, counted in QString
// units.
constexpr int kSettingsKeyReadLimit = 49;

// Places `w` at a template rectangle given in dialog units of `font`.
void place(QWidget* w, const QFont& font, int x, int y, int cx, int cy) {
    // Converts dialog units to pixels: a horizontal unit is a quarter of the font's average
    // character width and a vertical unit an eighth of its line height, with both rounded to the
    // nearest pixel. For example, an average width of 7 and x = 50 give (350 + 2) / 4 = 88, and a
    // height of 16 and y = 14 give (224 + 4) / 8 = 28.
    QFontMetrics m(font);
    auto px = [&](int u) { return (m.averageCharWidth() * u + 2) / 4; };
    auto py = [&](int u) { return (m.height() * u + 4) / 8; };
    w->setGeometry(px(x), py(y), px(cx), py(cy));
}

// Uses the same rounding as place, so a dialog's size scales with its children's boxes.
QSize templateSize(const QFont& font, int cx, int cy) {
    QFontMetrics m(font);
    return QSize((m.averageCharWidth() * cx + 2) / 4, (m.height() * cy + 4) / 8);
}

QPushButton* button(QWidget* parent, const char* text, const char* id) {
    auto* b = new QPushButton(QString::fromUtf8(text), parent);
    b->setObjectName(id);
    // Without this, a focused button in a QDialog would become the default; only buttons given
    // setDefault answer Enter.
    b->setAutoDefault(false);
    return b;
}

QLabel* staticText(QWidget* parent, const char* text, Qt::Alignment align = Qt::AlignLeft) {
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    // AlignTop keeps the text at the top when fitToFont makes the box taller than the text.
    l->setAlignment(align | Qt::AlignTop);
    return l;
}

// The template boxes were made for another font: a text that does not fit grows (to the left when it is
// right-aligned against its control), the content moves right if it would leave the dialog, and the
// dialog grows to hold everything with the template's margin.
void fitToFont(QWidget* dialog, QSize templateBox) {
    const QFontMetrics m(dialog->font());
    // Seven horizontal units in pixels: the lowest left edge allowed for content, and the gap
    // added on the right and bottom.
    const int margin = (m.averageCharWidth() * 7 + 2) / 4;
    int minX = margin;
    for (QLabel* l : dialog->findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        // Picture labels keep their template box, so a scaled icon is not resized to its pixmap's
        // size hint.
        if (l->pixmap().isNull() == false)
            continue;
        QSize need = l->sizeHint();
        QRect r = l->geometry();
        if (need.width() > r.width()) {
            if (l->alignment() & Qt::AlignRight)
                r.setLeft(r.right() - need.width());
            else
                r.setWidth(need.width());
        }
        if (need.height() > r.height())
            r.setHeight(need.height());
        l->setGeometry(r);
        // minX starts at the margin, so only a label pushed left of the margin shifts the content.
        minX = std::min(minX, r.left());
    }
    if (minX < margin)
        for (QWidget* w : dialog->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
            w->move(w->x() + margin - minX, w->y());
    // childrenRect is read after the moves. The fixed size is the larger of the template box and
    // the content plus the margin, and it replaces the size the constructor set.
    QRect used = dialog->childrenRect();
    dialog->setFixedSize(std::max(templateBox.width(), used.right() + margin),
                         std::max(templateBox.height(), used.bottom() + margin));
}

// The key toggle's picture: an eye, struck through while the key is hidden, in the field's text colour.
QIcon eyeIcon(const QColor& ink, bool struck) {
    QPixmap pixmap(48, 48);
    // The transparent fill leaves only the strokes visible at whatever size the icon is drawn.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(ink, 3.5));
    QPainterPath eye;
    // Two quadratic curves join the left corner to the right corner, one through a point above and
    // one through a point below, forming the lids. The default brush leaves this outline unfilled;
    // the brush set afterwards fills only the pupil.
    eye.moveTo(4, 24);
    eye.quadTo(24, 2, 44, 24);
    eye.quadTo(24, 46, 4, 24);
    p.drawPath(eye);
    p.setBrush(ink);
    p.drawEllipse(QPointF(24, 24), 6, 6);
    if (struck)
        p.drawLine(8, 40, 40, 8);
    return QIcon(pixmap);
}

// The publication key is hidden as it is typed; the toggle at the field's end shows it and hides it
// again.
void hideableKey(QLineEdit* edit) {
    edit->setEchoMode(QLineEdit::Password);
    // The colour is read once, when the field is set up; the lambda captures that value.
    const QColor ink = edit->palette().color(QPalette::Text);
    QAction* toggle = edit->addAction(eyeIcon(ink, false), QLineEdit::TrailingPosition);
    toggle->setObjectName(ui::kIdShowKey);
    toggle->setCheckable(true);
    toggle->setText(QString::fromUtf8(ui::kShowKey));
    toggle->setToolTip(QString::fromUtf8(ui::kShowKey));
    // The field is the connection's context, so the connection ends with the field. The echo mode,
    // icon, text and tooltip all follow the checked state, so the label names what the next click
    // does.
    QObject::connect(toggle, &QAction::toggled, edit, [edit, toggle, ink](bool shown) {
        edit->setEchoMode(shown ? QLineEdit::Normal : QLineEdit::Password);
        toggle->setIcon(eyeIcon(ink, shown));
        const QString tip = QString::fromUtf8(shown ? ui::kHideKey : ui::kShowKey);
        toggle->setText(tip);
        toggle->setToolTip(tip);
    });
}

}  // namespace

void warnSettingsNotKept() {
    // This limits only the refused-folder message to one per run; other failures show the system
    // text each time.
    static bool toldUnsafe = false;
    const std::string folder = refusedSettingsFolder();
    // An empty folder name means the failure was not a refusal, so the errno text is shown
    // instead.
    if (folder.empty()) {
        showWarning(lastErrorText());
        return;
    }
    if (toldUnsafe)
        return;
    toldUnsafe = true;
    showWarning(
        QString::fromUtf8(ui::kSettingsFolderUnsafe).arg(QString::fromStdString(folder)).toStdString());
}

void saveSetting(const char* key, const std::string& value) {
    // The map is updated before writing, so the value stays in memory when configuration() fails;
    // the whole map is written each time.
    settingsMap[key] = value;
    if (!configuration(settingsMap))
        warnSettingsNotKept();
}

SettingsDialog::SettingsDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(ui::kIdSettingsDialog);
    setWindowTitle(QString::fromUtf8(ui::kSettingsTitle));
    const QFont f = font();
    // Sets the template size first; fitToFont may enlarge it once the children are placed.
    setFixedSize(templateSize(f, 212, 122));

    cams_ = new QComboBox(this);
    cams_->setObjectName(ui::kIdCamList);
    place(cams_, f, 50, 25, 152, 14);
    mics_ = new QComboBox(this);
    mics_->setObjectName(ui::kIdMicList);
    place(mics_, f, 50, 49, 152, 14);
    place(staticText(this, ui::kCamera, Qt::AlignRight), f, 21, 25, 26, 8);
    place(staticText(this, ui::kMicrophone, Qt::AlignRight), f, 12, 48, 35, 8);
    key_ = new QLineEdit(this);
    key_->setObjectName(ui::kIdSettingsKey);
    key_->setMaxLength(ui::kKeyMaxLength);
    hideableKey(key_);
    place(key_, f, 50, 71, 152, 14);
    place(staticText(this, ui::kKey, Qt::AlignRight), f, 32, 71, 14, 8);
    QPushButton* close = button(this, ui::kClose, ui::kIdSettingsClose);
    close->setDefault(true);
    place(close, f, 152, 92, 50, 14);
    fitToFont(this, templateSize(f, 212, 122));
    setTabOrder(cams_, mics_);
    setTabOrder(mics_, key_);
    setTabOrder(key_, close);

    // Each opening re-reads the lists, the selections and the key; the lists as the devices are now.
    refreshDevs();
    for (const std::string& name : camList)
        cams_->addItem(QString::fromStdString(name));
    for (const std::string& name : micList)
        mics_->addItem(QString::fromStdString(name));
    cams_->setCurrentIndex(selectedCam);
    mics_->setCurrentIndex(selectedMic);
    key_->setText(QString::fromStdString(copyAppConfig().pubKey));
    // Handlers ignore calls until this point, so filling the lists above triggers no rebinding or
    // saving.
    filling_ = false;

    // Every choice the user makes is acted on, also the entry already selected (it rebinds or
    // restarts); changes the program makes to the lists are not choices.
    connect(cams_, &QComboBox::activated, this, &SettingsDialog::cameraChanged);
    connect(mics_, &QComboBox::activated, this, &SettingsDialog::microphoneChanged);
    connect(close, &QPushButton::clicked, this, &SettingsDialog::closeClicked);
}

void SettingsDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Centres the dialog after the base handling, on every show.
    centerWindow(this);
}

// The settings dialog's lines carry its dialog procedure's name.
#define SETTINGS_LOG(level, ...) writeLog(__FILE__, __LINE__, "Settings", (level), __VA_ARGS__)

void SettingsDialog::cameraChanged(int index) {
    if (filling_)
        return;
    SETTINGS_LOG(LOG_INFO, "CBN_SELCHANGE: %d", (1 << 16) | 1002);
    // The index is recorded before it is checked, so a -1 (no current item) is stored, then warned
    // about.
    selectedCam = index;
    SETTINGS_LOG(LOG_INFO, "selected cam: %d", index);
    if (index == -1) {
        showWarning(std::string(ui::kBadCamIndex));
        return;
    }
    std::string name = getDevice(DEVICE_CAMERA);
    if (name.empty()) {
        SETTINGS_LOG(LOG_ERROR, "camera not found: %d", index);
        showWarning(std::string(ui::kCamNotFound));
        return;
    }
    // The camera's name is saved and capture restarted only when a name was found for the
    // selection.
    saveSetting(ui::kSettingCam, name);
    capture(nullptr);
}

void SettingsDialog::microphoneChanged(int index) {
    if (filling_)
        return;
    SETTINGS_LOG(LOG_INFO, "CBN_SELCHANGE: %d", (1 << 16) | 1003);
    SETTINGS_LOG(LOG_INFO, "select mic: %d", index);
    if (index == -1) {
        showWarning(std::string(ui::kBadMicIndex));
        return;
    }
    // setMic stores the selection and rebinds the meter and slider before the device name is
    // looked up and saved.
    setMic(index);
    std::string name = getDevice(DEVICE_MICROPHONE);
    if (name.empty()) {
        SETTINGS_LOG(LOG_ERROR, "mic not found: %d", selectedMic.load());
        showWarning(std::string(ui::kMicNotFound));
        return;
    }
    saveSetting(ui::kSettingMic, name);
}

void SettingsDialog::closeClicked() {
    // The key is written to the configuration and to the settings file on every close, changed or
    // not, even when empty.
    std::string key = key_->text().left(kSettingsKeyReadLimit).toStdString();
    updateAppConfig([&](AppConfig& c) { c.pubKey = key; });
    saveSetting(ui::kSettingPubKey, key);
    done(1);
}

PubKeyDialog::PubKeyDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(ui::kIdPubKeyDialog);
    setWindowTitle(QString::fromUtf8(ui::kPubKeyTitle));
    const QFont f = font();
    setFixedSize(templateSize(f, 213, 98));

    QPushButton* ok = button(this, ui::kOk, ui::kIdPubKeyOk);
    ok->setDefault(true);
    place(ok, f, 102, 66, 50, 14);
    QPushButton* close = button(this, ui::kClose, ui::kIdPubKeyClose);
    place(close, f, 156, 66, 50, 14);
    key_ = new QLineEdit(this);
    key_->setObjectName(ui::kIdPubKeyEdit);
    key_->setMaxLength(ui::kKeyMaxLength);
    hideableKey(key_);
    place(key_, f, 12, 30, 192, 14);
    place(staticText(this, ui::kEnterPubKey), f, 12, 18, 86, 8);
    place(staticText(this, ui::kPubKeyHint), f, 12, 45, 194, 17);
    QPushButton* getKey = button(this, ui::kGetKey, ui::kIdGetKey);
    place(getKey, f, 7, 65, 57, 14);
    // Widened so its text fits and given OK's height so the buttons line up.
    getKey->resize(std::max(getKey->width(), getKey->sizeHint().width()), ok->height());
    fitToFont(this, templateSize(f, 213, 98));
    setTabOrder(ok, close);
    setTabOrder(close, key_);
    setTabOrder(key_, getKey);

    connect(ok, &QPushButton::clicked, this, &PubKeyDialog::okClicked);
    // Close ends with 2 and OK with 1, so the caller can tell them apart.
    connect(close, &QPushButton::clicked, this, [this] { done(2); });
    connect(getKey, &QPushButton::clicked, this, [] { openServicePage(kKeyPagePath); });
}

void PubKeyDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    centerWindow(this);
    key_->setFocus();
    // Each show puts the focus in the key field with the cursor at its start.
    key_->setCursorPosition(0);
}

void PubKeyDialog::okClicked() {
    std::string key = key_->text().toStdString();
    // Keys of four characters or fewer are rejected and the dialog stays open. For example, "abcd"
    // warns and "abcde" is saved.
    if (key_->text().size() <= 4) {
        showWarning(std::string(ui::kEnterKey));
        return;
    }
    updateAppConfig([&](AppConfig& c) { c.pubKey = key; });
    saveSetting(ui::kSettingPubKey, key);
    // The dialog is closed before the key check is sent.
    done(1);
    sendPublish();
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setObjectName(ui::kIdAboutDialog);
    setWindowTitle(QString::fromUtf8(ui::kAboutTitle));
    const QFont f = font();

    auto* icon = new QLabel(this);
    icon->setPixmap(QPixmap(":/castora/icon.png"));
    icon->setScaledContents(true);
    place(icon, f, 14, 14, 20, 20);
    // The vertical and horizontal units differ, so the height is set equal to the width to keep
    // the icon square.
    icon->resize(icon->width(), icon->width());
    QPushButton* ok = button(this, ui::kOk, ui::kIdAboutOk);
    ok->setDefault(true);
    place(ok, f, 113, 41, 50, 14);
    place(staticText(this, ui::kAboutLine), f, 41, 24, 99, 8);
    QPushButton* site = button(this, ui::kSite, ui::kIdSite);
    place(site, f, 7, 41, 50, 14);
    // The version and the licence, below the template's lines.
    const QByteArray versionText =
        QString::fromUtf8(ui::kAboutVersion).arg(QStringLiteral(CASTORA_VERSION)).toUtf8();
    // staticText takes a const char*; the QByteArray keeps the UTF-8 bytes alive while the label's
    // QString is built from them.
    QLabel* version = staticText(this, versionText.constData());
    version->setObjectName(ui::kIdAboutVersion);
    place(version, f, 7, 62, 156, 8);
    QLabel* licence = staticText(this, ui::kAboutLicence);
    licence->setObjectName(ui::kIdAboutLicence);
    licence->setTextInteractionFlags(Qt::TextSelectableByMouse);
    place(licence, f, 7, 73, 156, 8);
    // No fixed size was set before this call; fitToFont sets the 170 × 88 template size, or larger
    // if the content needs it.
    fitToFont(this, templateSize(f, 170, 88));

    connect(ok, &QPushButton::clicked, this, [this] { done(1); });
    connect(site, &QPushButton::clicked, this, [] { openServicePage(kHomePagePath); });
}

void AboutDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    centerWindow(this);
}

LoadingDialog::LoadingDialog(QWidget* parent)
    : QFrame(parent), timer_(new QTimer(this)), bitmap_(":/castora/loading.png") {
    setObjectName(ui::kIdLoading);
    setAutoFillBackground(true);
    QPalette p = palette();
    // Fixed colours are used, so the frame looks the same under any palette.
    p.setColor(QPalette::Window, Qt::white);
    p.setColor(QPalette::WindowText, Qt::black);
    setPalette(p);
    QFont f = font();
    f.setPointSize(14);
    setFont(f);
    // Every box below is computed from this 14-point font, not the parent's font.
    resize(templateSize(f, 170, 54));

    auto* text = staticText(this, ui::kLoading);
    text->setObjectName(ui::kIdLoadingText);
    place(text, f, 45, 14, 98, 9);
    // The template's box was made for another font: the whole text must show at this one.
    text->resize(std::max(text->width(), text->sizeHint().width()),
                 std::max(text->height(), text->sizeHint().height()));
    progress_ = new QProgressBar(this);
    progress_->setObjectName(ui::kIdProgress);
    progress_->setRange(0, kProgressMax);
    progress_->setTextVisible(false);
    place(progress_, f, 6, 33, 157, 14);
    picture_ = new QWidget(this);
    picture_->setObjectName(ui::kIdPicture);
    place(picture_, f, 17, 11, 17, 15);
    // picture_ only marks where paintEvent draws the bitmap; it lets mouse events through to the
    // frame.
    picture_->setAttribute(Qt::WA_TransparentForMouseEvents);

    timer_->setInterval(kLoadingTimerMs);
    connect(timer_, &QTimer::timeout, this, &LoadingDialog::step);
    QRect used = childrenRect();
    // Grows by a 10 px margin around the children. Unlike fitToFont, this neither shifts content
    // nor fixes the size.
    resize(std::max(width(), used.right() + 10), std::max(height(), used.bottom() + 10));
    // The frame starts hidden; showLoading shows and centres it.
    hide();
}

void LoadingDialog::showEvent(QShowEvent* event) {
    QFrame::showEvent(event);
    // The timer runs only while the frame is shown. The bar's value is not reset on hide, so it
    // continues from where it stopped.
    timer_->start();
    writeLog(__FILE__, __LINE__, "LoadingProc", LOG_INFO, "show progress: %d", 1);
}

void LoadingDialog::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    timer_->stop();
    writeLog(__FILE__, __LINE__, "LoadingProc", LOG_INFO, "show progress: %d", 0);
}

void LoadingDialog::step() {
    int next = progress_->value() + 1;
    // Wraps after kProgressMax: 8 goes to 9, and 9 goes back to 0.
    progress_->setValue(next > kProgressMax ? 0 : next);
}

void LoadingDialog::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    if (bitmap_.isNull())
        return;
    QPainter painter(this);
    const QRect r = picture_->geometry();
    // The height keeps the bitmap's aspect ratio at the box's width and can exceed the box. For
    // example, a 30 px box and a 60 × 40 bitmap give h = 20.
    const int h = static_cast<int>(r.width() * (static_cast<double>(bitmap_.height()) / bitmap_.width()));
    painter.drawPixmap(QRect(r.x(), r.y(), r.width(), h), bitmap_);
}
