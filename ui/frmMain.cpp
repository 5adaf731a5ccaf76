#include "frmMain.h"

#include "TAdvToolButton.h"
#include "TMemo.h"
#include "accessibility.h"
#include "layout.h"
#include "output.h"
#include "synth.h"
#include "window_port.h"
#include "window_title.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <xcb/xcb.h>

#include <cstring>

TfmMain* fmMain = nullptr;

namespace {

struct KeyLook {
    const char* name;
    const char16_t* caption;
    bool sharp;
};
constexpr KeyLook kKeys[TfmMain::kKeyCount] = {
    {"btnPlayDo3", u"Do\r\nC", false},      {"btnPlayDod3", u"Do#\r\nC#", true},
    {"btnPlayRe3", u"R\u00e9\r\nD", false}, {"btnPlayRed3", u"R\u00e9#\r\nD#", true},
    {"btnPlayMi3", u"Mi\r\nE", false},      {"btnPlayFa3", u"Fa\r\nF", false},
    {"btnPlayFad3", u"Fa#\r\nF#", true},    {"btnPlaySol3", u"Sol\r\nG", false},
    {"btnPlaySold3", u"Sol#\r\nG#", true},  {"btnPlayLa3", u"La\r\nA", false},
    {"btnPlayLad3", u"La#\r\nA#", true},    {"btnPlaySi3", u"Si\r\nB", false},
    {"btnPlayDo4", u"Do\r\nC", false},
};
const QColor kKeyBorder(128, 128, 128);
const QColor kKeyHot(199, 199, 202);  // 13289415
const QColor kKeyDown(210, 211, 216); // 14210002

// The virtual-key code of a key event: the numbers the key handlers compare against.
std::uint16_t VirtualKeyCode(const QKeyEvent& event) {
    const int key = event.key();
    if (event.modifiers() & Qt::KeypadModifier) {
        if (key >= Qt::Key_0 && key <= Qt::Key_9) return 96 + (key - Qt::Key_0);
        switch (key) {
        case Qt::Key_Asterisk:
            return 106;
        case Qt::Key_Plus:
            return 107;
        case Qt::Key_Minus:
            return 109;
        case Qt::Key_Period:
            return 110;
        case Qt::Key_Slash:
            return 111;
        default:
            break;
        }
    }
    if (key >= Qt::Key_F1 && key <= Qt::Key_F24) return 112 + (key - Qt::Key_F1);
    if (key >= Qt::Key_0 && key <= Qt::Key_9) return 48 + (key - Qt::Key_0);
    if (key >= Qt::Key_A && key <= Qt::Key_Z) return 65 + (key - Qt::Key_A);
    switch (key) {
    case Qt::Key_Backspace:
        return 8;
    case Qt::Key_Tab:
        return 9;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 13;
    case Qt::Key_Shift:
        return 16;
    case Qt::Key_Control:
        return 17;
    case Qt::Key_Alt:
        return 18;
    case Qt::Key_Escape:
        return 27;
    case Qt::Key_Space:
        return 32;
    case Qt::Key_PageUp:
        return 33;
    case Qt::Key_PageDown:
        return 34;
    case Qt::Key_End:
        return 35;
    case Qt::Key_Home:
        return 36;
    case Qt::Key_Left:
        return 37;
    case Qt::Key_Up:
        return 38;
    case Qt::Key_Right:
        return 39;
    case Qt::Key_Down:
        return 40;
    case Qt::Key_Insert:
        return 45;
    case Qt::Key_Delete:
        return 46;
    default:
        return 0;
    }
}

constexpr int kHealthReportIntervalMs = 1000;
constexpr int kStartUpPollMs = 10;
constexpr int kOpenUnpaintedMs = 100;

// The head of an X event as the xcb platform hands it over: its type (the top bit says it
// was sent by a client), and for a DestroyNotify the window destroyed.
constexpr std::uint8_t kXDestroyNotify = 17;
constexpr std::size_t kXDestroyedWindowOffset = 8;

constexpr std::uint16_t kVirtualKeyF1 = 112;
constexpr std::uint16_t kVirtualKeyF9 = 120;
constexpr std::uint16_t kVirtualKeyNumpad1 = 97;
constexpr std::uint16_t kVirtualKeyNumpad9 = 105;

template <typename Control>
Control* Make(QWidget* parent, const char* name, const layout::Rect& at) {
    auto* control = new Control(parent);
    control->setObjectName(QLatin1String(name));
    control->setGeometry(at.leftPx, at.topPx, at.widthPx, at.heightPx);
    return control;
}

} // namespace

// Qt takes no notice of the window's destruction by someone else: without this the
// program would play on with no window. Every X event passes here before Qt handles it.
class DestructionWatch : public QAbstractNativeEventFilter {
public:
    explicit DestructionWatch(TfmMain* window) : window_(window) {}
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override {
        if (eventType != "xcb_generic_event_t" || !message) return false;
        const auto* event = static_cast<const unsigned char*>(message);
        if ((event[0] & 0x7F) != kXDestroyNotify) return false;
        std::uint32_t destroyed = 0;
        std::memcpy(&destroyed, event + kXDestroyedWindowOffset, sizeof destroyed);
        if (destroyed != 0 && destroyed == window_->internalWinId())
            QMetaObject::invokeMethod(window_, &QWidget::close, Qt::QueuedConnection);
        return false;
    }

private:
    TfmMain* window_;
};

int TagOf(const QObject* control) {
    return control ? control->property("Tag").toInt() : 0;
}

TfmMain::TfmMain(QWidget* parent) : QWidget(parent) {
    // The output controller writes to the log from FormCreate on, through fmMain.
    fmMain = this;
    // Before any control is made: a reader may ask about each as it appears.
    accessibility::Install();
    setObjectName(QStringLiteral("fmMain"));
    setWindowTitle(QString::fromUtf8(kWindowTitle));
    setFixedSize(layout::kClientWidthPx, layout::kClientHeightPx);
    // The window's own key handlers run only while it holds the focus itself, which
    // neither a click nor Tab gives it.
    setFocusPolicy(Qt::NoFocus);

    createLog();
    createBufferBox();
    createEffectBox();
    createKeys();
    setTabOrder();
    // The first control in the tab order takes the focus when the window is activated.
    Memo1->setFocus(Qt::OtherFocusReason);

    // The window shows at once: opening the output (a sound server may take tens of ms to
    // set up a stream) and the start-up lines follow it. On X11 the map request goes out
    // now rather than with the event loop's first turn.
    show();
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        if (auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
            x11 && x11->connection())
            xcb_flush(x11->connection());
    }
    // The output opens once the window has been painted, so that neither the map nor the
    // first frame waits for a sound server; a window that is not painted soon (one that
    // starts minimised) opens it all the same.
    QTimer::singleShot(kOpenUnpaintedMs, this, &TfmMain::openOutput);

    destructionWatch_ = std::make_unique<DestructionWatch>(this);
    QCoreApplication::instance()->installNativeEventFilter(destructionWatch_.get());
}

void TfmMain::paintEvent(QPaintEvent* event) {
    QWidget::paintEvent(event);
    // Queued, so that the frame reaches the screen first.
    if (!outputStarted_)
        QMetaObject::invokeMethod(this, &TfmMain::openOutput, Qt::QueuedConnection);
}

void TfmMain::openOutput() {
    if (outputStarted_ || closed_) return;
    outputStarted_ = true;
    FormCreate(this);
    emit outputOpened();

    // The start-up lines that wait for the device latency follow while the window shows.
    if (!FinishStartUp()) {
        auto* startUpTimer = new QTimer(this);
        startUpTimer->setInterval(kStartUpPollMs);
        connect(startUpTimer, &QTimer::timeout, this, [startUpTimer] {
            if (FinishStartUp()) startUpTimer->deleteLater();
        });
        startUpTimer->start();
    }

    healthTimer_ = new QTimer(this);
    healthTimer_->setInterval(kHealthReportIntervalMs);
    connect(healthTimer_, &QTimer::timeout, this, [] { ReportOutputHealth(); });
    healthTimer_->start();
}

TfmMain::~TfmMain() {
    if (destructionWatch_)
        QCoreApplication::instance()->removeNativeEventFilter(destructionWatch_.get());
    if (fmMain == this) fmMain = nullptr;
}

void TfmMain::createLog() {
    Memo1 = Make<TMemo>(this, "Memo1", layout::kLog);
    Memo1->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    Memo1->setTabChangesFocus(true);
    // The pane has no caption on the screen; a reader needs a name to tell it from others.
    Memo1->setAccessibleName(QStringLiteral("Log"));
}

void TfmMain::createBufferBox() {
    GroupBox2 = Make<QGroupBox>(this, "GroupBox2", layout::kBufferBox);
    GroupBox2->setTitle(QStringLiteral("Buffer"));
    Label1 = Make<QLabel>(GroupBox2, "Label1", layout::kBufferCaption);
    Label1->setText(QStringLiteral("Taille :"));
    lblBufferLen = Make<QLabel>(GroupBox2, "lblBufferLen", layout::kBufferLabel);
    lblBufferLen->setText(QStringLiteral("xx ms"));
    // Text from the top left, as a label without a layout of its own draws it.
    for (QLabel* label : {Label1, lblBufferLen}) label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // A reader that reaches the length gets what it is the length of: the caption beside it
    // and the box it stands in label it, and its description says both.
    Label1->setBuddy(lblBufferLen);
    lblBufferLen->setAccessibleDescription(QStringLiteral("Buffer, Taille"));
    QFont bold = lblBufferLen->font();
    bold.setBold(true);
    lblBufferLen->setFont(bold);

    Button12 = Make<QPushButton>(GroupBox2, "Button12", layout::kMinusButton);
    Button12->setText(QStringLiteral("-"));
    Button12->setProperty("Tag", 0);
    Button13 = Make<QPushButton>(GroupBox2, "Button13", layout::kPlusButton);
    Button13->setText(QStringLiteral("+"));
    Button13->setProperty("Tag", 1);
    for (QPushButton* button : {Button12, Button13}) {
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, [this, button] { Button12Click(button); });
    }
}

void TfmMain::createEffectBox() {
    GroupBox1 = Make<QGroupBox>(this, "GroupBox1", layout::kEffectBox);
    GroupBox1->setTitle(QStringLiteral("Effets (Fx)"));
    static constexpr const char* kNames[kEffectBoxCount] = {"cbFxChorus", "CheckBox2", "CheckBox3",
                                                            "CheckBox4",  "CheckBox5", "CheckBox6",
                                                            "CheckBox7",  "CheckBox8", "CheckBox9"};
    static constexpr const char* kCaptions[kEffectBoxCount] = {
        "Chorus", "Compresseur", "Distorsion", "Echo",    "Flanger",
        "Gargle", "Reverb",      "Param EQ",   "Reverb 2"};
    for (int tag = 0; tag < kEffectBoxCount; ++tag) {
        auto* box = Make<QCheckBox>(GroupBox1, kNames[tag], layout::EffectCheck(tag));
        box->setText(QLatin1String(kCaptions[tag]));
        box->setProperty("Tag", tag);
        // clicked comes from the user only, not from syncEffectChecks.
        connect(box, &QCheckBox::clicked, this, [this, box] { cbFxChorusClick(box); });
        effectBoxes[tag] = box;
    }
    cbFxChorus = effectBoxes[0];
    CheckBox2 = effectBoxes[1];
    CheckBox3 = effectBoxes[2];
    CheckBox4 = effectBoxes[3];
    CheckBox5 = effectBoxes[4];
    CheckBox6 = effectBoxes[5];
    CheckBox7 = effectBoxes[6];
    CheckBox8 = effectBoxes[7];
    CheckBox9 = effectBoxes[8];
}

void TfmMain::createKeys() {
    for (int tag = 0; tag < kKeyCount; ++tag) {
        const KeyLook& look = kKeys[tag];
        // Created left to right, so each key lies over its left neighbour's last column.
        auto* key = Make<TAdvToolButton>(this, look.name, layout::Key(tag, look.sharp));
        key->setTag(tag);
        key->setCaption(QString::fromUtf16(look.caption));
        key->setColor(look.sharp ? QColor(Qt::black) : QColor(Qt::white));
        key->setFontColor(look.sharp ? QColor(Qt::white) : palette().color(QPalette::WindowText));
        key->setBorderColor(kKeyBorder);
        key->setColorHot(kKeyHot);
        key->setColorDown(kKeyDown);
        key->setRounded(true);
        connect(key, &TAdvToolButton::mouseDown, this, &TfmMain::btnPlayDo3MouseDown);
        connect(key, &TAdvToolButton::mouseUp, this, &TfmMain::btnPlayDo3MouseUp);
        keys[tag] = key;
    }
    btnPlayDo3 = keys[0];
    btnPlayDod3 = keys[1];
    btnPlayRe3 = keys[2];
    btnPlayRed3 = keys[3];
    btnPlayMi3 = keys[4];
    btnPlayFa3 = keys[5];
    btnPlayFad3 = keys[6];
    btnPlaySol3 = keys[7];
    btnPlaySold3 = keys[8];
    btnPlayLa3 = keys[9];
    btnPlayLad3 = keys[10];
    btnPlaySi3 = keys[11];
    btnPlayDo4 = keys[12];
}

// Memo1, then the effect boxes (GroupBox1), then "-" and "+" (GroupBox2), round again.
void TfmMain::setTabOrder() {
    QWidget* previous = Memo1;
    for (QCheckBox* box : effectBoxes) {
        QWidget::setTabOrder(previous, box);
        previous = box;
    }
    QWidget::setTabOrder(previous, Button12);
    QWidget::setTabOrder(Button12, Button13);
}

void TfmMain::addLogLine(const QString& text) {
    Memo1->addLine(text);
}

QStringList TfmMain::logLines() const {
    return Memo1->lines();
}

void TfmMain::syncEffectChecks() {
    for (int code = 0; code < kEffectBoxCount; ++code)
        effectBoxes[code]->setChecked(EffectHandles[code] != 0);
}

void TfmMain::FormCreate(QObject*) {
    StartOutput();
}

void TfmMain::FormClose(QObject*) {
    StopOutput();
}

void TfmMain::FormKeyDown(QObject*, std::uint16_t& key, Qt::KeyboardModifiers) {
    if (key >= kVirtualKeyF1 && key <= kVirtualKeyF9) AddLogLine(u"Key pressed : F1..F9");
}

void TfmMain::FormKeyUp(QObject*, std::uint16_t& key, Qt::KeyboardModifiers) {
    if (key >= kVirtualKeyNumpad1 && key <= kVirtualKeyNumpad9)
        AddLogLine(u"Key released : NUMPAD1..NUMPAD9");
}

// Each handler serves one kind of control and ignores a sender of another kind.

void TfmMain::btnPlayDo3MouseDown(QObject* sender, Qt::MouseButton, Qt::KeyboardModifiers) {
    const auto* key = qobject_cast<const TAdvToolButton*>(sender);
    if (!key) return;
    StartVoice(static_cast<std::uint8_t>(key->tag() & 0xFF));
}

void TfmMain::btnPlayDo3MouseUp(QObject* sender, Qt::MouseButton, Qt::KeyboardModifiers) {
    const auto* key = qobject_cast<const TAdvToolButton*>(sender);
    if (!key) return;
    ReleaseVoice(static_cast<std::uint8_t>(key->tag() & 0xFF));
}

void TfmMain::cbFxChorusClick(QObject* sender) {
    const auto* box = qobject_cast<const QCheckBox*>(sender);
    if (!box) return;
    ToggleEffect(static_cast<std::uint8_t>(TagOf(box) & 0xFF));
    syncEffectChecks();
}

void TfmMain::Button12Click(QObject* sender) {
    const auto* button = qobject_cast<const QPushButton*>(sender);
    if (!button) return;
    RebuildStream(static_cast<std::uint8_t>(TagOf(button) & 0xFF));
    syncEffectChecks();
}

void TfmMain::closeEvent(QCloseEvent* event) {
    if (!closed_) {
        closed_ = true;
        // Closed before the output opened: there is nothing to close.
        if (outputStarted_) {
            healthTimer_->stop();
            FormClose(this);
        }
    }
    event->accept();
}

// Key events that a control leaves unhandled climb to the window; the window acts only
// on those sent to itself, while it holds the focus. The key is never consumed.
void TfmMain::keyPressEvent(QKeyEvent* event) {
    if (QApplication::focusWidget() == this) {
        std::uint16_t key = VirtualKeyCode(*event);
        FormKeyDown(this, key, event->modifiers());
    }
    event->ignore();
}

void TfmMain::keyReleaseEvent(QKeyEvent* event) {
    // A held key repeats its press, not its release: the release comes once, at the end.
    if (QApplication::focusWidget() == this && !event->isAutoRepeat()) {
        std::uint16_t key = VirtualKeyCode(*event);
        FormKeyUp(this, key, event->modifiers());
    }
    event->ignore();
}

// The window's side of the Qt-free interface. It lives in this file so that linking the
// window links it too (the output controller's library calls it).

void AddLogLine(const std::u16string& text) {
    if (fmMain)
        fmMain->addLogLine(QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size())));
}

void SetFirstKeyCaption(const std::u16string& caption) {
    if (fmMain && fmMain->btnPlayDo3)
        fmMain->btnPlayDo3->setCaption(
            QString::fromUtf16(caption.data(), static_cast<qsizetype>(caption.size())));
}

void SetBufferLabelCaption(const std::u16string& caption) {
    if (fmMain && fmMain->lblBufferLen)
        fmMain->lblBufferLen->setText(
            QString::fromUtf16(caption.data(), static_cast<qsizetype>(caption.size())));
}
