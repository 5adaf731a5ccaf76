// The log pane: a plain, editable, wrapping text pane whose lines may hold a carriage
// return of their own. Qt's text document would take a carriage return for the start of a
// new paragraph, so inside the pane it stands as an invisible mark and turns back into
// "\r" whenever text leaves the pane (lines(), copy, drag).
#pragma once

#include <QPlainTextEdit>
#include <QStringList>

class QTimer;

class TMemo : public QPlainTextEdit {
    Q_OBJECT

public:
    explicit TMemo(QWidget* parent = nullptr);
    ~TMemo() override;

    // Appends text as a new last line ("\r\n" or "\n" inside it still break it).
    void addLine(const QString& text);
    // The pane's lines as they stand now, carriage returns included.
    QStringList lines() const;

    // How long the caret blinks after the last key, click or focus in the pane (then it
    // stays shown), in ms.
    void setCaretRestMs(int restMs);

protected:
    QMimeData* createMimeDataFromSelection() const override;
    void focusInEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;

private:
    void blinkAgain();

    QTimer* caretRest_;
    int blinkMs_; // the desktop's flash time
};
