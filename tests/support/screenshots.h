#pragma once

// Pictures of widgets, saved into the build folder's screenshots/ for people to look at.

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWidget>

namespace testing {

inline QString screenshotPath(const QString& name)
{
    const QString folder = QStringLiteral(PELTO_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + name + QStringLiteral(".png");
}

// Lets pending layout work finish first, so that the picture shows the settled widgets.
inline bool saveScreenshot(QWidget* widget, const QString& name)
{
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    return widget->grab().save(screenshotPath(name));
}

// The window of `widget` as the screen shows it, with the frame and title the system draws around it, where windows
// are drawn on a screen (the Windows build under Wine); the window's own picture where nothing draws them (offscreen).
inline bool saveWindowScreenshot(QWidget* widget, const QString& name)
{
    QWidget* window = widget->window();
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        return saveScreenshot(window, name);
    }
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
    window->repaint();
    const QRect frame = window->frameGeometry();
    return window->screen()
        ->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height())
        .save(screenshotPath(name));
}

} // namespace testing
