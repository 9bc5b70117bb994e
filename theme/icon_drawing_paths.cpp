// The icons drawn by the program's own reader of their path data, where Qt Svg is not built (Windows). Each file is
// read once.

#include "theme/icon_drawing.h"
#include "theme/svg_path.h"

#include <QFile>
#include <QHash>
#include <QLoggingCategory>

namespace theme::detail {

bool drawIcon(QPainter& painter, const QString& file, const QRectF& target)
{
    static QHash<QString, std::optional<svgpath::Icon>> icons;
    auto found = icons.find(file);
    if (found == icons.end()) {
        QFile source(file);
        QString problem = QStringLiteral("the file cannot be read");
        std::optional<svgpath::Icon> icon;
        if (source.open(QIODevice::ReadOnly)) {
            icon = svgpath::readIcon(source.readAll(), &problem);
        }
        if (!icon) {
            static const QLoggingCategory category("pelto.ui");
            qCWarning(category) << "the icon" << file << "cannot be drawn:" << problem;
        }
        found = icons.insert(file, std::move(icon));
    }
    if (!*found) {
        return false;
    }
    svgpath::draw(painter, **found, target);
    return true;
}

} // namespace theme::detail
