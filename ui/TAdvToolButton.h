// A flat key of the keyboard row: painted here (rounded corners, grey border, face, hot
// and pressed colours, a caption of one or more lines), never taking the keyboard focus.
// Unlike the stock buttons it reports the press and release of every mouse button, and
// it never stays down: the pressed colour shows only while a button is held on it. Once a
// button holds it, other buttons' presses and releases on it are not reported: only the
// release of the button that pressed it ends the hold. An assistive tool presses it through
// pressBriefly (accessibility.h describes it to such tools).
#pragma once

#include <QColor>
#include <QString>
#include <QWidget>

class TAdvToolButton : public QWidget {
    Q_OBJECT
    Q_PROPERTY(int Tag READ tag WRITE setTag)
    Q_PROPERTY(QString Caption READ caption WRITE setCaption)

public:
    explicit TAdvToolButton(QWidget* parent = nullptr);

    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }

    // Lines are separated by "\r\n" (or "\n").
    QString caption() const { return caption_; }
    void setCaption(const QString& caption);

    QColor color() const { return color_; }
    void setColor(const QColor& face);
    QColor fontColor() const { return fontColor_; }
    void setFontColor(const QColor& text);
    QColor borderColor() const { return borderColor_; }
    void setBorderColor(const QColor& border);
    QColor colorHot() const { return colorHot_; }
    void setColorHot(const QColor& hot);
    QColor colorDown() const { return colorDown_; }
    void setColorDown(const QColor& down);
    bool rounded() const { return rounded_; }
    void setRounded(bool rounded);

    // A press that comes from no mouse (an assistive tool's press action): the key goes down
    // and reports a press, then after holdMs goes up and reports the release, as a short
    // click does. Nothing while it is held already, by a mouse button or by such a press.
    void pressBriefly(int holdMs);

    bool isHot() const { return hot_; }
    bool isDown() const { return down_; }
    // The colour the face is painted in now.
    QColor currentFaceColor() const;

signals:
    // One per press (a double click's second press included) and one per release, for
    // every mouse button, as long as no other button holds the key. A release reaches the
    // key that got the press.
    void mouseDown(TAdvToolButton* sender, Qt::MouseButton button, Qt::KeyboardModifiers shift);
    void mouseUp(TAdvToolButton* sender, Qt::MouseButton button, Qt::KeyboardModifiers shift);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setDown(bool down);

    int tag_ = 0;
    QString caption_;
    QColor color_{Qt::white};
    QColor fontColor_{Qt::black};
    QColor borderColor_{128, 128, 128};
    QColor colorHot_{199, 199, 202};
    QColor colorDown_{210, 211, 216};
    bool rounded_ = true;
    bool hot_ = false;
    bool down_ = false;
    Qt::MouseButton heldBy_ = Qt::NoButton;
    bool heldBriefly_ = false; // by pressBriefly, until its release
};
