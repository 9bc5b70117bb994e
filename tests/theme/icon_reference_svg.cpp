#include "tests/theme/icon_reference.h"

#include <QPainter>
#include <QSvgRenderer>

QImage referenceIcon(const QString& name, int pixels)
{
    QSvgRenderer renderer(QStringLiteral(":/icons/%1.svg").arg(name));
    if (!renderer.isValid()) {
        return {};
    }
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, pixels, pixels));
    return image;
}

QString referenceSource()
{
    return QStringLiteral("Qt Svg");
}
