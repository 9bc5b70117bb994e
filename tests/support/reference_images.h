#pragma once

// Pictures of widgets held against committed reference pictures, within a tolerance: a change of how a widget
// paints shows as a failing test, not only as a different screenshot. To renew a reference after a change made
// on purpose, run the test with PELTO_UPDATE_REFERENCES=1, look at the new picture, and commit it.

#include <QDir>
#include <QImage>
#include <QString>
#include <QSysInfo>

#include <algorithm>
#include <cstdlib>

namespace testing {

struct ReferenceComparison {
    bool matches = false;
    QString report;
};

// `picture` against `folder`/`name`.png: they match when both have the same size and at most `share` of the
// pixels differ by more than `tolerance` in any channel (antialiasing and a blinking text cursor stay within
// that). A picture that does not match is kept beside the build's screenshots as NAME-actual.png.
inline ReferenceComparison compareWithReference(const QImage& picture, const QString& folder, const QString& name,
                                                int tolerance = 24, double share = 0.005)
{
    const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
    const QImage actual = picture.convertToFormat(QImage::Format_ARGB32);
    // The references are drawn on Linux. On Windows the system's font engine draws the same glyphs with other
    // antialiasing, which moves up to about 1 % of a picture with text: up to 2 % may differ there, still far below
    // what a widget drawn in another place, size or colour changes.
    if (QSysInfo::kernelType() == QLatin1String("winnt")) {
        share = std::max(share, 0.02);
    }
    if (qEnvironmentVariableIntValue("PELTO_UPDATE_REFERENCES") == 1) {
        QDir().mkpath(folder);
        const bool saved = actual.save(path);
        return {saved, saved ? QStringLiteral("renewed %1").arg(path) : QStringLiteral("cannot write %1").arg(path)};
    }
    const QImage expected = QImage(path).convertToFormat(QImage::Format_ARGB32);
    ReferenceComparison result;
    if (expected.isNull()) {
        result.report = QStringLiteral("no reference picture %1").arg(path);
    } else if (expected.size() != actual.size()) {
        result.report = QStringLiteral("%1: %2 x %3, the reference is %4 x %5")
                            .arg(name)
                            .arg(actual.width())
                            .arg(actual.height())
                            .arg(expected.width())
                            .arg(expected.height());
    } else {
        qint64 differing = 0;
        for (int y = 0; y < actual.height(); ++y) {
            const auto* a = reinterpret_cast<const QRgb*>(actual.constScanLine(y));
            const auto* e = reinterpret_cast<const QRgb*>(expected.constScanLine(y));
            for (int x = 0; x < actual.width(); ++x) {
                if (std::abs(qRed(a[x]) - qRed(e[x])) > tolerance ||
                    std::abs(qGreen(a[x]) - qGreen(e[x])) > tolerance ||
                    std::abs(qBlue(a[x]) - qBlue(e[x])) > tolerance ||
                    std::abs(qAlpha(a[x]) - qAlpha(e[x])) > tolerance) {
                    ++differing;
                }
            }
        }
        const double differingShare = double(differing) / double(qint64(actual.width()) * actual.height());
        result.matches = differingShare <= share;
        result.report = QStringLiteral("%1: %2 pixels (%3 %) differ from the reference")
                            .arg(name)
                            .arg(differing)
                            .arg(differingShare * 100, 0, 'f', 2);
    }
    if (!result.matches) {
#ifdef PELTO_BINARY_DIR
        const QString kept = QStringLiteral(PELTO_BINARY_DIR "/screenshots/") + name + QStringLiteral("-actual.png");
        QDir().mkpath(QStringLiteral(PELTO_BINARY_DIR "/screenshots"));
        actual.save(kept);
        result.report += QStringLiteral(" (the picture: %1)").arg(kept);
#endif
    }
    return result;
}

} // namespace testing
