#include "screens/vududed/radar/radar_view.h"

#include "theme/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace {

class AccessibleRadar : public QAccessibleWidget {
public:
    explicit AccessibleRadar(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::Graphic)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name) {
            return RadarView::kName;
        }
        if (kind == QAccessible::Description) {
            return static_cast<const RadarView*>(widget())->description();
        }
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface* accessibleRadar(const QString& className, QObject* object)
{
    if (className == QLatin1String("RadarView") && object && object->isWidgetType()) {
        return new AccessibleRadar(static_cast<QWidget*>(object));
    }
    return nullptr;
}

QColor withAlpha(QColor color, double alpha)
{
    color.setAlphaF(float(color.alphaF() * alpha));
    return color;
}

// How strongly a dead player is drawn.
constexpr double kDimmed = 0.4;
// The steps in which a trail fades.
constexpr int kTrailSteps = 4;
// Half the opening of a facing wedge, in degrees.
constexpr double kWedgeHalfAngle = 32;
// Rows of a turned copy drawn at once (see where a wedge is drawn).
constexpr int kTurnedBand = 16;

// A wedge from `at` towards `facing`, fading to nothing at its tip.
void paintWedge(QPainter& painter, QPointF at, double facing, double length, const QColor& color)
{
    QRadialGradient fade(at, length);
    fade.setColorAt(0, withAlpha(color, 0.55));
    fade.setColorAt(1, withAlpha(color, 0));
    const double degrees = facing * 180 / M_PI;
    QPainterPath wedge(at);
    wedge.arcTo(QRectF(at.x() - length, at.y() - length, 2 * length, 2 * length), degrees - kWedgeHalfAngle,
                2 * kWedgeHalfAngle);
    wedge.closeSubpath();
    painter.fillPath(wedge, fade);
}

} // namespace

RadarView::RadarView(QWidget* parent)
    : QWidget(parent)
    , _description(radar::describe(_picture))
    , _pendingDescription(_description)
{
    static const bool factoryInstalled = (QAccessible::installFactory(accessibleRadar), true);
    Q_UNUSED(factoryInstalled);
    setAttribute(Qt::WA_OpaquePaintEvent);
    const int side = theme::metrics().radarSize;
    setFixedSize(side, side);
    setFont(theme::font(theme::text::bodySmall));
    _describeSoon.setSingleShot(true);
    _describeSoon.setInterval(kDescriptionInterval);
    connect(&_describeSoon, &QTimer::timeout, this, &RadarView::_publishDescription);
    _frameSoon.setSingleShot(true);
    _frameSoon.setInterval(kFrameInterval);
    connect(&_frameSoon, &QTimer::timeout, this, [this] {
        _showFrame();
        _sinceFrame.start();
    });
}

QString RadarView::emptyText(radar::Picture::State state)
{
    return state == radar::Picture::State::stale ? QStringLiteral("位置の更新が止まっています")
                                                 : QStringLiteral("ゲームの位置を待っています");
}

QSize RadarView::sizeHint() const
{
    const int side = theme::metrics().radarSize;
    return {side, side};
}

QSize RadarView::minimumSizeHint() const
{
    return sizeHint();
}

void RadarView::setPicture(const radar::Picture& picture)
{
    if (picture == _picture) {
        return;
    }
    _picture = picture;
    // Names shaped for earlier pictures go with the players who left.
    for (auto name = _names.begin(); name != _names.end();) {
        const bool shown = std::any_of(_picture.blips.begin(), _picture.blips.end(),
                                       [&](const radar::Blip& blip) { return blip.name == name.key(); });
        name = shown ? std::next(name) : _names.erase(name);
    }
    // The first change after a quiet spell shows at once, later ones about every kFrameInterval.
    if (!_sinceFrame.isValid() || std::chrono::milliseconds(_sinceFrame.elapsed()) >= kFrameSpacing) {
        _frameSoon.stop();
        _showFrame();
        _sinceFrame.start();
    } else if (!_frameSoon.isActive()) {
        _frameSoon.start();
    }
    _pendingDescription = radar::describe(_picture);
    if (!_describeSoon.isActive()) {
        _publishDescription();
    }
}

void RadarView::_publishDescription()
{
    if (_pendingDescription == _description) {
        return;
    }
    _description = _pendingDescription;
    QAccessibleEvent event(this, QAccessible::DescriptionChanged);
    QAccessible::updateAccessibility(&event);
    _describeSoon.start();
    Q_EMIT descriptionChanged();
}

const QPixmap& RadarView::_background(bool ring)
{
    const BackgroundKey key{size(), devicePixelRatioF(), _picture.plane, ring};
    if (_backgroundPixmap.isNull() || !(key == _backgroundKey)) {
        _backgroundKey = key;
        _backgroundPixmap = QPixmap(size() * key.ratio);
        _backgroundPixmap.setDevicePixelRatio(key.ratio);
        QPainter painter(&_backgroundPixmap);
        _paintBackground(painter, ring);
    }
    return _backgroundPixmap;
}

void RadarView::_paintBackground(QPainter& painter, bool ring) const
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    painter.fillRect(rect(), c.cardFill);
    painter.setRenderHint(QPainter::Antialiasing);

    const QPointF middle = QRectF(rect()).center();
    const double radius = std::min(width(), height()) / 2.0 - 1;
    const QRectF disc(middle.x() - radius, middle.y() - radius, 2 * radius, 2 * radius);
    painter.setPen(QPen(c.divider, 1));
    painter.setBrush(c.pageBackground);
    painter.drawEllipse(disc);
    painter.drawLine(QPointF(disc.left(), middle.y()), QPointF(disc.right(), middle.y()));
    painter.drawLine(QPointF(middle.x(), disc.top()), QPointF(middle.x(), disc.bottom()));

    // The axes at the ends of their lines: the first to the right, the second up.
    const QFont small = theme::font(theme::text::labelSmall, theme::Weight::bold);
    painter.setFont(small);
    painter.setPen(c.muted);
    const QFontMetricsF smallMetrics(small);
    const QString first = QStringLiteral("+x");
    const QString second = _picture.plane == radar::Plane::xy ? QStringLiteral("+y") : QStringLiteral("+z");
    const double inset = m.space.sm;
    const double firstWidth = smallMetrics.horizontalAdvance(first) + 1;
    painter.drawText(QRectF(disc.right() - inset - firstWidth, middle.y() - smallMetrics.height() - m.space.xxs,
                            firstWidth, smallMetrics.height()),
                     Qt::AlignRight | Qt::AlignBottom, first);
    painter.drawText(QRectF(middle.x() + m.space.xs, disc.top() + inset, smallMetrics.horizontalAdvance(second) + 1,
                            smallMetrics.height()),
                     Qt::AlignLeft | Qt::AlignTop, second);

    if (ring) {
        // The scale ring, half way to the edge; its label changes with the scale and is drawn over it.
        painter.setPen(QPen(c.outlineVariant, 1, Qt::DashLine));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(middle, radius / 2, radius / 2);
    }
}

void RadarView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(0, 0, _background(_picture.state == radar::Picture::State::live));
    _drawn = _frame(&painter);
}

void RadarView::_showFrame()
{
    // A frame of another kind has another background; within live frames, only what moved is drawn again.
    const bool live = _picture.state == radar::Picture::State::live;
    if (!live || _drawnState != radar::Picture::State::live || _drawnPlane != _picture.plane) {
        update();
    } else {
        update(_drawn.united(_frame(nullptr)));
    }
    _drawnState = _picture.state;
    _drawnPlane = _picture.plane;
}

QRegion RadarView::_frame(QPainter* painter)
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    const bool live = _picture.state == radar::Picture::State::live;
    if (painter) {
        painter->setRenderHint(QPainter::Antialiasing);
    }
    // What this frame draws over the background, with a margin for antialiasing.
    QRegion ink;
    const auto inked = [&](const QRectF& box) { ink += box.toAlignedRect().adjusted(-2, -2, 2, 2); };

    const QPointF middle = QRectF(rect()).center();
    const double radius = std::min(width(), height()) / 2.0 - 1;
    const QFont small = theme::font(theme::text::labelSmall, theme::Weight::bold);
    const QFontMetricsF smallMetrics(small);

    if (!live) {
        if (!painter) {
            return rect();
        }
        // Nothing is drawn that is not fresh: the empty disc says why.
        const QFont text = theme::font(theme::text::bodyMedium, theme::Weight::bold);
        painter->setFont(text);
        const QString line = emptyText(_picture.state);
        const double lineWidth = QFontMetricsF(text).horizontalAdvance(line) + 2 * m.space.md;
        const double lineHeight = QFontMetricsF(text).height() + m.space.sm;
        const QRectF box(middle.x() - lineWidth / 2, middle.y() - lineHeight / 2, lineWidth, lineHeight);
        painter->setPen(Qt::NoPen);
        painter->setBrush(c.pageBackground);
        painter->drawRoundedRect(box, lineHeight / 2, lineHeight / 2);
        painter->setPen(c.muted);
        painter->drawText(box, Qt::AlignCenter, line);
        return rect();
    }

    // The scale ring's label: its distance in the game's units.
    const double ringRadius = radius / 2;
    const QString ringText = radar::ringLabel(_picture.ring);
    if (_ringText.text() != ringText) {
        _ringText = QStaticText(ringText);
        _ringText.setTextFormat(Qt::PlainText);
        _ringText.prepare(QTransform(), small);
    }
    const QPointF ringCorner = middle + QPointF(ringRadius, -ringRadius) * M_SQRT1_2;
    const QPointF ringAt(ringCorner.x() + m.space.xxs, ringCorner.y() - m.space.xxs - _ringText.size().height());
    inked(QRectF(ringAt, _ringText.size()));
    if (painter) {
        painter->setPen(c.muted);
        painter->setFont(small);
        painter->drawStaticText(ringAt, _ringText);
    }

    const double pixelsPerUnit = ringRadius / _picture.ring;
    // A player beyond the edge (only where the scale can grow no more) is drawn on it.
    const auto place = [&](radar::Ground offset) {
        const QPointF at = radar::toDrawing(offset, {}, pixelsPerUnit, middle);
        const QPointF out = at - middle;
        const double length = std::hypot(out.x(), out.y());
        const double room = radius - m.radarDot;
        return length > room ? middle + out * (room / length) : at;
    };

    // Trails under the players, the local one last so that it stays on top. A trail fades in a few steps, each
    // one line through its places: a stroke per segment cost more than the rest of the picture.
    for (auto blip = _picture.blips.rbegin(); blip != _picture.blips.rend(); ++blip) {
        const QColor color = blip->local ? c.accent : c.onSurface;
        const double strength = blip->life == models::VududedorLifeState::dead ? kDimmed : 1;
        std::size_t i = 1;
        while (i < blip->trail.size()) {
            const auto band = [&](std::size_t segment) {
                const double middle = (blip->trail[segment - 1].strength + blip->trail[segment].strength) / 2;
                return std::min(int(middle * kTrailSteps), kTrailSteps - 1);
            };
            const int step = band(i);
            QPolygonF line{place(blip->trail[i - 1].offset)};
            for (; i < blip->trail.size() && band(i) == step; ++i) {
                line << place(blip->trail[i].offset);
            }
            inked(line.boundingRect().adjusted(-m.radarTrailWidth, -m.radarTrailWidth, m.radarTrailWidth,
                                               m.radarTrailWidth));
            if (painter) {
                painter->setPen(QPen(withAlpha(color, strength * 0.6 * (step + 0.5) / kTrailSteps), m.radarTrailWidth,
                                     Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
                painter->drawPolyline(line);
            }
        }
    }

    // Wedges, then dots, the nearest on top and the local player above all.
    std::vector<QRectF> taken; // what a name must not cover: the dots, then the names placed
    const auto drawCentred = [&](QPointF at, const QPixmap& sprite) {
        const QSizeF size = sprite.deviceIndependentSize();
        const QPointF corner = at - QPointF(size.width() / 2, size.height() / 2);
        inked(QRectF(corner, size));
        if (painter) {
            painter->drawPixmap(corner, sprite);
        }
    };
    for (auto blip = _picture.blips.rbegin(); blip != _picture.blips.rend(); ++blip) {
        const bool dead = blip->life == models::VududedorLifeState::dead;
        const QPointF at = place(blip->offset);
        if (blip->facing) {
            // Turned as it is copied: a picture of its own for every facing would be drawn again at every frame
            // of a turning player. Qt's y axis points down, so a turn towards the second axis is negative.
            const QPixmap& wedge = _wedge(blip->local, dead);
            const QSizeF size = wedge.deviceIndependentSize();
            QTransform turn;
            turn.translate(at.x(), at.y());
            turn.rotate(-*blip->facing * 180 / M_PI);
            const QRectF source(QPointF(0, -size.height() / 2), size);
            inked(turn.mapRect(source));
            if (painter) {
                // In bands of a few rows: Qt hands a turned copy of more than about a hundred spans to its
                // thread pool, and waking a thread and waiting for it cost more here than the copy itself.
                const QRect box = turn.mapRect(source).toAlignedRect().adjusted(-1, -1, 1, 1);
                for (int top = box.top(); top <= box.bottom(); top += kTurnedBand) {
                    painter->save();
                    painter->setClipRect(QRect(box.left(), top, box.width(), kTurnedBand), Qt::IntersectClip);
                    painter->setRenderHint(QPainter::SmoothPixmapTransform);
                    painter->setTransform(turn, true);
                    painter->drawPixmap(source.topLeft(), wedge);
                    painter->restore();
                }
            }
        }
        drawCentred(at, _dot(blip->local, dead, blip->disconnected));
        const double around = (blip->local ? m.radarLocalDot : m.radarDot) / 2.0 + (blip->local ? m.radarHalo : 0);
        taken.emplace_back(at.x() - around, at.y() - around, 2 * around, 2 * around);
    }

    // Names on a backing of the disc's colour (trails and rings pass under them), each where it covers no dot
    // and no name placed before it: right of its dot, else left, above or below. The local player's first, then
    // the nearest.
    const QRectF inside = QRectF(rect()).adjusted(1, 1, -1, -1);
    for (const radar::Blip& blip : _picture.blips) {
        const bool dead = blip.life == models::VududedorLifeState::dead;
        const QPointF at = place(blip.offset);
        const double around = (blip.local ? m.radarLocalDot / 2.0 + m.radarHalo : m.radarDot / 2.0) + m.space.xxs;
        const QPixmap& name = _name(blip.name, blip.local, dead);
        const QSizeF size = name.deviceIndependentSize();
        const QRectF candidates[] = {
            {QPointF(at.x() + around, at.y() - size.height() / 2), size},
            {QPointF(at.x() - around - size.width(), at.y() - size.height() / 2), size},
            {QPointF(at.x() - size.width() / 2, at.y() - around - size.height()), size},
            {QPointF(at.x() - size.width() / 2, at.y() + around), size},
        };
        const auto free = [&](const QRectF& box) {
            return inside.contains(box) && std::none_of(taken.begin(), taken.end(), [&](const QRectF& other) {
                       return other.intersects(box) && !other.contains(at);
                   });
        };
        const auto fits = [&](const QRectF& box) { return inside.contains(box); };
        const QRectF* chosen = std::find_if(std::begin(candidates), std::end(candidates), free);
        if (chosen == std::end(candidates)) {
            chosen = std::find_if(std::begin(candidates), std::end(candidates), fits);
        }
        const QRectF box = chosen == std::end(candidates) ? candidates[0] : *chosen;
        taken.push_back(box);
        inked(box);
        if (painter) {
            painter->drawPixmap(box.topLeft(), name);
        }
    }
    return ink;
}

void RadarView::_forgetSpritesIfRatioChanged()
{
    if (devicePixelRatioF() != _spriteRatio) {
        _spriteRatio = devicePixelRatioF();
        _dots.clear();
        _wedges.clear();
        _names.clear();
    }
}

QPixmap RadarView::_newSprite(QSizeF size) const
{
    const qreal ratio = devicePixelRatioF();
    QPixmap sprite((size * ratio).toSize());
    sprite.setDevicePixelRatio(ratio);
    sprite.fill(Qt::transparent);
    return sprite;
}

const QPixmap& RadarView::_dot(bool local, bool dead, bool disconnected)
{
    _forgetSpritesIfRatioChanged();
    const int key = int(local) | int(dead) << 1 | int(disconnected) << 2;
    auto found = _dots.find(key);
    if (found != _dots.end()) {
        return *found;
    }
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    const double dot = (local ? m.radarLocalDot : m.radarDot) / 2.0;
    const double outer = dot + (local ? m.radarHalo : 0) + 1;
    QPixmap sprite = _newSprite(QSizeF(2 * outer, 2 * outer));
    QPainter painter(&sprite);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF at(outer, outer);
    const QColor color = withAlpha(local ? c.accent : c.onSurface, dead ? kDimmed : 1);
    if (local) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(color, 0.22));
        painter.drawEllipse(at, dot + m.radarHalo, dot + m.radarHalo);
    }
    if (disconnected) {
        const double pen = m.radarTrailWidth;
        painter.setPen(QPen(color, pen));
        painter.setBrush(c.pageBackground);
        painter.drawEllipse(at, dot - pen / 2, dot - pen / 2);
    } else {
        painter.setPen(QPen(c.pageBackground, 1.5));
        painter.setBrush(color);
        painter.drawEllipse(at, dot, dot);
    }
    painter.end();
    return *_dots.insert(key, sprite);
}

const QPixmap& RadarView::_wedge(bool local, bool dead)
{
    _forgetSpritesIfRatioChanged();
    const int key = int(local) | int(dead) << 1;
    auto found = _wedges.find(key);
    if (found != _wedges.end()) {
        return *found;
    }
    // Pointing along the first axis from the middle of its left edge; turned when drawn.
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    const double length = local ? m.radarWedge : m.radarWedge / 2.0;
    const double half = std::ceil(length * std::sin(kWedgeHalfAngle * M_PI / 180)) + 1;
    QPixmap sprite = _newSprite(QSizeF(length + 1, 2 * half));
    QPainter painter(&sprite);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = withAlpha(local ? c.accent : c.onSurface, dead ? kDimmed : 1);
    paintWedge(painter, QPointF(0, half), 0, length, color);
    painter.end();
    return *_wedges.insert(key, sprite);
}

const QPixmap& RadarView::_name(const QString& name, bool local, bool dead)
{
    _forgetSpritesIfRatioChanged();
    auto found = _names.find(name);
    if (found != _names.end() && found->local == local && found->dead == dead) {
        return found->pixmap;
    }
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    QStaticText shaped(name);
    shaped.setTextFormat(Qt::PlainText);
    shaped.prepare(QTransform(), font());
    const QSizeF size = shaped.size() + QSizeF(2 * m.space.xs, m.space.xxs);
    QPixmap sprite = _newSprite(QSizeF(std::ceil(size.width()), std::ceil(size.height())));
    QPainter painter(&sprite);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box(QPointF(), size);
    painter.setPen(Qt::NoPen);
    painter.setBrush(withAlpha(c.pageBackground, 0.85));
    painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
    painter.setFont(font());
    painter.setPen(local ? c.accent : withAlpha(c.onSurfaceVariant, dead ? kDimmed : 1));
    painter.drawStaticText(QPointF(m.space.xs, m.space.xxs / 2.0), shaped);
    painter.end();
    return (_names[name] = NameSprite{local, dead, sprite}).pixmap;
}
