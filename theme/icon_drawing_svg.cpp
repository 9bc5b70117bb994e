// The icons drawn by Qt Svg, where it is built (Linux, macOS).

#include "theme/icon_drawing.h"

#include <QLoggingCategory>
#include <QPainter>
#include <QSvgRenderer>

namespace theme::detail {

bool drawIcon(QPainter& painter, const QString& file, const QRectF& target)
{
    QSvgRenderer renderer(file);
    if (!renderer.isValid()) {
        static const QLoggingCategory category("pelto.ui");
        qCWarning(category) << "the icon" << file << "cannot be drawn";
        return false;
    }
    renderer.render(&painter, target);
    return true;
}

} // namespace theme::detail
