#include "TMemo.h"

#include <QGuiApplication>
#include <QMimeData>
#include <QStyleHints>
#include <QTextBlock>
#include <QTextDocumentFragment>
#include <QTimer>

namespace {
// As desktops do, the caret stops blinking a while after the pane was last used, and stays
// shown: an idle window then wakes for its own work only, not twice a second to draw it.
constexpr int kCaretRestMs = 10000;

// Zero width and no glyph: the line looks as it would without its carriage return.
constexpr QChar kCarriageReturnMark(0x200B);

QString Outside(QString text) {
    return text.replace(kCarriageReturnMark, QLatin1Char('\r'));
}
} // namespace

TMemo::TMemo(QWidget* parent)
    : QPlainTextEdit(parent), caretRest_(new QTimer(this)),
      blinkMs_(QGuiApplication::styleHints()->cursorFlashTime()) {
    caretRest_->setSingleShot(true);
    caretRest_->setInterval(kCaretRestMs);
    // The pane is the window's only text control, so the application's flash time is its.
    connect(caretRest_, &QTimer::timeout, this,
            [] { QGuiApplication::styleHints()->setCursorFlashTime(0); });
}

TMemo::~TMemo() {
    QGuiApplication::styleHints()->setCursorFlashTime(blinkMs_);
}

void TMemo::setCaretRestMs(int restMs) {
    caretRest_->setInterval(restMs);
    if (caretRest_->isActive()) caretRest_->start();
}

void TMemo::blinkAgain() {
    if (QGuiApplication::styleHints()->cursorFlashTime() != blinkMs_)
        QGuiApplication::styleHints()->setCursorFlashTime(blinkMs_);
    caretRest_->start();
}

void TMemo::focusInEvent(QFocusEvent* event) {
    blinkAgain();
    QPlainTextEdit::focusInEvent(event);
}

void TMemo::keyPressEvent(QKeyEvent* event) {
    blinkAgain();
    QPlainTextEdit::keyPressEvent(event);
}

void TMemo::mousePressEvent(QMouseEvent* event) {
    blinkAgain();
    QPlainTextEdit::mousePressEvent(event);
}

void TMemo::inputMethodEvent(QInputMethodEvent* event) {
    blinkAgain();
    QPlainTextEdit::inputMethodEvent(event);
}

void TMemo::addLine(const QString& text) {
    QString line = text;
    // Pairs go first: otherwise "a\r\nb" would leave a mark at the end of "a".
    line.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    line.replace(QLatin1Char('\r'), kCarriageReturnMark);
    appendPlainText(line);
}

QStringList TMemo::lines() const {
    QStringList result;
    // An empty document still has one block, which would come back as one empty line.
    if (document()->isEmpty()) return result;
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next())
        result.append(Outside(block.text()));
    return result;
}

QMimeData* TMemo::createMimeDataFromSelection() const {
    auto* data = new QMimeData;
    data->setText(Outside(textCursor().selection().toPlainText()));
    return data;
}
