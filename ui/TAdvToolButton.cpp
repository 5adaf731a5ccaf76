#include "TAdvToolButton.h"

#include "accessibility.h"

#include <QAccessible>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QTimer>

namespace {
// Radius of the rounded corners, in device-independent pixels.
constexpr qreal kCornerRadiusPx = 3.0;
} // namespace

TAdvToolButton::TAdvToolButton(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    accessibility::Install();
}

void TAdvToolButton::setCaption(const QString& caption) {
    caption_ = caption;
    update();
    // A reader calls the key by its caption.
    if (QAccessible::isActive()) {
        QAccessibleEvent renamed(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&renamed);
    }
}

void TAdvToolButton::setColor(const QColor& face) {
    color_ = face;
    update();
}

void TAdvToolButton::setFontColor(const QColor& text) {
    fontColor_ = text;
    update();
}

void TAdvToolButton::setBorderColor(const QColor& border) {
    borderColor_ = border;
    update();
}

void TAdvToolButton::setColorHot(const QColor& hot) {
    colorHot_ = hot;
    update();
}

void TAdvToolButton::setColorDown(const QColor& down) {
    colorDown_ = down;
    update();
}

void TAdvToolButton::setRounded(bool rounded) {
    rounded_ = rounded;
    update();
}

QColor TAdvToolButton::currentFaceColor() const {
    if (down_) return colorDown_;
    if (hot_) return colorHot_;
    return color_;
}

void TAdvToolButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, rounded_);
    // The border's centre line lies half a pixel inside, so that it covers whole pixels.
    const QRectF outline = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(borderColor_, 1.0));
    painter.setBrush(currentFaceColor());
    if (rounded_)
        painter.drawRoundedRect(outline, kCornerRadiusPx, kCornerRadiusPx);
    else
        painter.drawRect(outline);

    QString text = caption_;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    painter.setPen(fontColor_);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text);
}

void TAdvToolButton::pressBriefly(int holdMs) {
    const bool heldByMouse = heldBy_ != Qt::NoButton && (QGuiApplication::mouseButtons() & heldBy_);
    if (heldByMouse || heldBriefly_) return;
    heldBy_ = Qt::NoButton;
    heldBriefly_ = true;
    setDown(true);
    emit mouseDown(this, Qt::LeftButton, Qt::NoModifier);
    QTimer::singleShot(holdMs, this, [this] {
        heldBriefly_ = false;
        setDown(false);
        emit mouseUp(this, Qt::LeftButton, Qt::NoModifier);
    });
}

void TAdvToolButton::mousePressEvent(QMouseEvent* event) {
    // A mouse button pressed on a key that a brief press holds neither starts nor ends a
    // note: that press ends by itself.
    if (heldBriefly_) return;
    // Qt sends the other buttons of a hand that holds a key to that key, wherever the
    // pointer is: they neither start nor end a note.
    // A hold whose release never came (the button is up by now) is over.
    if (heldBy_ != Qt::NoButton && (event->buttons() & heldBy_)) return;
    heldBy_ = event->button();
    setDown(true);
    emit mouseDown(this, event->button(), event->modifiers());
}

// Qt turns the second press of a double click into this event; it is a press all the same.
void TAdvToolButton::mouseDoubleClickEvent(QMouseEvent* event) {
    mousePressEvent(event);
}

void TAdvToolButton::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() != heldBy_) return;
    heldBy_ = Qt::NoButton;
    setDown(false);
    emit mouseUp(this, event->button(), event->modifiers());
}

void TAdvToolButton::enterEvent(QEnterEvent*) {
    hot_ = true;
    update();
}

void TAdvToolButton::leaveEvent(QEvent*) {
    hot_ = false;
    update();
}

void TAdvToolButton::setDown(bool down) {
    if (down_ == down) return;
    down_ = down;
    update();
    if (QAccessible::isActive()) {
        QAccessible::State pressed;
        pressed.pressed = true;
        QAccessibleStateChangeEvent changed(this, pressed);
        QAccessible::updateAccessibility(&changed);
    }
}
