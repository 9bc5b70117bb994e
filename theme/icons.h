#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace theme {

// An icon of the program's set (assets/icons, by file name without ".svg") drawn at `size` logical pixels
// in one colour, for a screen of the given pixel ratio. Drawn once per name, size, colour and ratio.
QPixmap icon(const QString& name, int size, const QColor& color, qreal devicePixelRatio);

// The program icon, `size` logical pixels square with corners rounded at `radius`.
QPixmap programIcon(int size, int radius, qreal devicePixelRatio);
// The program icon as the window and task bar show it, in the sizes drawn for them (16 to 256 pixels).
QIcon programWindowIcon();

} // namespace theme
