#pragma once

// Pictures of widgets, saved into the build folder's screenshots/ for people to look at.

#include <QCoreApplication>
#include <QDir>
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

} // namespace testing
