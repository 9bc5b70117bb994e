#pragma once

// Pictures of widgets, saved into the build folder's screenshots/ for people to look at.

#include <QDir>
#include <QWidget>

namespace testing {

inline QString screenshotPath(const QString& name)
{
    const QString folder = QStringLiteral(PELTO_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    return folder + QLatin1Char('/') + name + QStringLiteral(".png");
}

inline bool saveScreenshot(QWidget* widget, const QString& name)
{
    return widget->grab().save(screenshotPath(name));
}

} // namespace testing
