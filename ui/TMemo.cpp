/*
 * Swaps lone carriage returns for a mark as text is appended, and back again as lines are read or
 * a selection is copied.
 */
#include "TMemo.h"

#include <QMimeData>
#include <QTextBlock>
#include <QTextDocumentFragment>

namespace {
// Zero width and no glyph: the line looks as it would without its carriage return.
constexpr QChar kCarriageReturnMark(0x200B);

QString Outside(QString text) {
    return text.replace(kCarriageReturnMark, QLatin1Char('\r'));
}
} // namespace

TMemo::TMemo(QWidget* parent) : QPlainTextEdit(parent) {}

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
