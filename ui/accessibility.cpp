#include "accessibility.h"

#include "TAdvToolButton.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QRegularExpression>

namespace accessibility {
namespace {

// A key as a push button. It takes no focus, so it offers no focus action.
class KeyInterface : public QAccessibleWidget {
public:
    explicit KeyInterface(TAdvToolButton* key) : QAccessibleWidget(key, QAccessible::Button) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name && key()->accessibleName().isEmpty())
            return KeyName(key()->caption());
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.pressed = key()->isDown();
        return s;
    }

    QStringList actionNames() const override { return {pressAction()}; }

    void doAction(const QString& actionName) override {
        if (actionName == pressAction()) key()->pressBriefly(kPressActionHoldMs);
    }

    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    TAdvToolButton* key() const { return static_cast<TAdvToolButton*>(widget()); }
};

QAccessibleInterface* Describe(const QString& className, QObject* object) {
    if (!object || !object->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (className == QLatin1String("TAdvToolButton"))
        return new KeyInterface(static_cast<TAdvToolButton*>(widget));
    // The program's one window is a plain widget, which Qt would call a filler: a reader
    // names a window to the user as it comes up only when it is a frame.
    if (className == QLatin1String("TfmMain"))
        return new QAccessibleWidget(widget, QAccessible::Window);
    return nullptr;
}

} // namespace

void Install() {
    static const bool installed = [] {
        QAccessible::installFactory(&Describe);
        return true;
    }();
    (void)installed;
}

QString KeyName(const QString& caption) {
    static const QRegularExpression lineBreaks(QStringLiteral("[\r\n]+"));
    return caption.split(lineBreaks, Qt::SkipEmptyParts).join(QLatin1Char(' '));
}

} // namespace accessibility
