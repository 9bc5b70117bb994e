#include "theme/icons.h"
#include "theme/icon_drawing.h"

#include <QHash>
#include <QPainter>
#include <QPainterPath>
#include <QtMath>

// The icons and the program icon are compiled into the theme's library; a program that links it statically
// takes their registration only when something names it.
static void registerResources()
{
    Q_INIT_RESOURCE(icons);
    Q_INIT_RESOURCE(branding);
}

namespace theme {
namespace {

void ensureResources()
{
    static const bool registered = (registerResources(), true);
    Q_UNUSED(registered);
}

} // namespace

QPixmap icon(const QString& name, int size, const QColor& color, qreal devicePixelRatio)
{
    static QHash<QString, QPixmap> cache;
    const QString key = QStringLiteral("%1/%2/%3/%4").arg(name).arg(size).arg(color.rgba()).arg(devicePixelRatio);
    if (const auto found = cache.constFind(key); found != cache.constEnd()) {
        return *found;
    }
    ensureResources();
    const int pixels = qCeil(size * devicePixelRatio);
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        detail::drawIcon(painter, QStringLiteral(":/icons/%1.svg").arg(name), QRectF(0, 0, pixels, pixels));
        // The shapes keep their coverage and take the colour.
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(pixmap.rect(), color);
    }
    pixmap.setDevicePixelRatio(devicePixelRatio);
    cache.insert(key, pixmap);
    return pixmap;
}

QIcon programWindowIcon()
{
    // Files, not one large image: the window system is sent every size the icon holds, and each is decoded
    // only when asked for.
    ensureResources();
    QIcon icon;
    for (const int size : {16, 32, 48, 64, 128, 256}) {
        icon.addFile(QStringLiteral(":/branding/%1.png").arg(size), QSize(size, size));
    }
    return icon;
}

QPixmap programIcon(int size, int radius, qreal devicePixelRatio)
{
    static QHash<QString, QPixmap> cache;
    const QString key = QStringLiteral("%1/%2/%3").arg(size).arg(radius).arg(devicePixelRatio);
    if (const auto found = cache.constFind(key); found != cache.constEnd()) {
        return *found;
    }
    ensureResources();
    const int pixels = qCeil(size * devicePixelRatio);
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    {
        QPainter painter(&pixmap);
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(0, 0, pixels, pixels), radius * devicePixelRatio, radius * devicePixelRatio);
        painter.setClipPath(clip);
        // Drawn from the nearest larger size; the source is not kept.
        const QPixmap source(pixels <= 128 ? QStringLiteral(":/branding/128.png")
                                           : QStringLiteral(":/branding/256.png"));
        painter.drawPixmap(QRect(0, 0, pixels, pixels), source);
    }
    pixmap.setDevicePixelRatio(devicePixelRatio);
    cache.insert(key, pixmap);
    return pixmap;
}

} // namespace theme
