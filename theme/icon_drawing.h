#pragma once

#include <QRectF>
#include <QString>

class QPainter;

namespace theme::detail {

// Draws the SVG icon file `file` (a resource path) into `target` on `painter` in opaque black: the caller colours
// the coverage. False (and a line in the log) when the file cannot be drawn. One file per kind of system:
// QSvgRenderer where Qt Svg is built (icon_drawing_svg.cpp), the program's own path reader elsewhere
// (icon_drawing_paths.cpp).
bool drawIcon(QPainter& painter, const QString& file, const QRectF& target);

} // namespace theme::detail
