#include "tests/theme/icon_reference.h"

#include <QDir>

QImage referenceIcon(const QString& name, int pixels)
{
    const QString folder = qEnvironmentVariable("PELTO_ICON_REFERENCES");
    if (folder.isEmpty()) {
        return {};
    }
    QImage image(QDir(folder).filePath(QStringLiteral("%1-%2.png").arg(name).arg(pixels)));
    return image.isNull() ? image : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

QString referenceSource()
{
    return QStringLiteral("Qt Svg's pictures in PELTO_ICON_REFERENCES (%1)")
        .arg(qEnvironmentVariable("PELTO_ICON_REFERENCES"));
}
