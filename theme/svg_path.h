#pragma once

#include <QByteArray>
#include <QPainterPath>
#include <QRectF>
#include <QString>
#include <QStringView>

#include <optional>

class QPainter;

// The program's icons as the system draws them where Qt Svg is not at hand (Windows): each icon file of
// assets/icons is one <path> in a view box, and its path data uses only moves, lines (also horizontal and
// vertical), cubic and quadratic curves (also the smooth quadratic form) and closes, absolute or relative. This
// reads exactly that into a QPainterPath; anything else (arcs, smooth cubics, shapes, transforms, styles) is
// refused rather than drawn wrong, and the icon test reads every icon through it.
namespace svgpath {

// One icon: its view box and its shape, filled by the non-zero rule as SVG fills it.
struct Icon {
    QRectF viewBox;
    QPainterPath path;
};

// The shape of an SVG path's data (the d attribute), or nothing when it is not of the commands above or not
// well formed. Leading and trailing white space is allowed; an empty path is not.
std::optional<QPainterPath> parsePathData(QStringView data);

// The icon in an SVG file's text: an <svg> element with a view box (or a width and height), an optional
// <title>, and one <path> with its d attribute (and optionally fill-rule). Nothing when the file holds more.
// `problem` (when given) says what was refused.
std::optional<Icon> readIcon(const QByteArray& svg, QString* problem = nullptr);

// Fills `icon` into `target` on `painter` in opaque black (the caller colours the coverage), centred and scaled
// as SVG's default (xMidYMid meet) places a view box into a viewport.
void draw(QPainter& painter, const Icon& icon, const QRectF& target);

} // namespace svgpath
