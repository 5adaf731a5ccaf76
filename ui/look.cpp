#include "look.h"

#include "layout.h"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QStringList>
#include <QStyle>
#include <QStyleFactory>

QString SetUpApplication([[maybe_unused]] QApplication& app) {
    SetUpStyle();
    SetUpWindowIcon();
    return SetUpFont();
}

void SetUpStyle() {
    // The desktop entry's name is the window's app id on Wayland (and its class on X11), so
    // that the desktop shows our icon for it.
    QGuiApplication::setDesktopFileName(QStringLiteral("klavetta"));
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // The style's own colours, whatever the desktop's theme says.
    QApplication::setPalette(QApplication::style()->standardPalette());
}

void SetUpWindowIcon() {
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("klavetta")));
}

QString SetUpFont() {
    QString family;
    const int id = QFontDatabase::addApplicationFont(QString::fromLatin1(layout::kWindowFontFile));
    if (id >= 0) {
        const QStringList families = QFontDatabase::applicationFontFamilies(id);
        if (!families.isEmpty()) family = families.first();
    }
    QFont font =
        family.isEmpty() ? QFontDatabase::systemFont(QFontDatabase::GeneralFont) : QFont(family);
    font.setPixelSize(layout::kWindowFontPixelSize);
    QApplication::setFont(font);
    return QFontInfo(font).family();
}
