#include "screens/vududed/radar/radar_view.h"

#include "theme/theme.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <iterator>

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
// Half the opening of a facing wedge, in degrees.
constexpr double kWedgeHalfAngle = 32;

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
    update();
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

const QStaticText& RadarView::_shapedName(const QString& name)
{
    auto found = _names.find(name);
    if (found == _names.end()) {
        QStaticText shaped(name);
        shaped.setTextFormat(Qt::PlainText);
        shaped.prepare(QTransform(), font());
        found = _names.insert(name, shaped);
    }
    return *found;
}

void RadarView::paintEvent(QPaintEvent*)
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    QPainter painter(this);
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
    const QFont small = theme::font(theme::text::labelSmall, 700);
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

    if (_picture.state != radar::Picture::State::live) {
        // Nothing is drawn that is not fresh: the empty disc says why.
        const QFont text = theme::font(theme::text::bodyMedium, 700);
        painter.setFont(text);
        const QString line = emptyText(_picture.state);
        const double lineWidth = QFontMetricsF(text).horizontalAdvance(line) + 2 * m.space.md;
        const double lineHeight = QFontMetricsF(text).height() + m.space.sm;
        const QRectF box(middle.x() - lineWidth / 2, middle.y() - lineHeight / 2, lineWidth, lineHeight);
        painter.setPen(Qt::NoPen);
        painter.setBrush(c.pageBackground);
        painter.drawRoundedRect(box, lineHeight / 2, lineHeight / 2);
        painter.setPen(c.muted);
        painter.drawText(box, Qt::AlignCenter, line);
        return;
    }

    // The scale ring, half way to the edge, labelled with its distance in the game's units.
    const double ringRadius = radius / 2;
    painter.setPen(QPen(c.outlineVariant, 1, Qt::DashLine));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(middle, ringRadius, ringRadius);
    const QString ringText = radar::ringLabel(_picture.ring);
    const QPointF ringCorner = middle + QPointF(ringRadius, -ringRadius) * M_SQRT1_2;
    painter.setPen(c.muted);
    painter.setFont(small);
    painter.drawText(QRectF(ringCorner.x() + m.space.xxs, ringCorner.y() - smallMetrics.height() - m.space.xxs,
                            smallMetrics.horizontalAdvance(ringText) + 1, smallMetrics.height()),
                     Qt::AlignLeft | Qt::AlignBottom, ringText);

    const double pixelsPerUnit = ringRadius / _picture.ring;
    // A player beyond the edge (only where the scale can grow no more) is drawn on it.
    const auto place = [&](radar::Ground offset) {
        const QPointF at = radar::toDrawing(offset, {}, pixelsPerUnit, middle);
        const QPointF out = at - middle;
        const double length = std::hypot(out.x(), out.y());
        const double room = radius - m.radarDot;
        return length > room ? middle + out * (room / length) : at;
    };

    // Trails under the players, the local one last so that it stays on top.
    for (auto blip = _picture.blips.rbegin(); blip != _picture.blips.rend(); ++blip) {
        const QColor color = blip->local ? c.accent : c.onSurface;
        const double strength = blip->life == models::VududedorLifeState::dead ? kDimmed : 1;
        for (std::size_t i = 1; i < blip->trail.size(); ++i) {
            const auto& from = blip->trail[i - 1];
            const auto& to = blip->trail[i];
            painter.setPen(QPen(withAlpha(color, strength * 0.6 * (from.strength + to.strength) / 2), m.radarTrailWidth,
                                Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(place(from.offset), place(to.offset));
        }
    }

    // Dots and wedges, the nearest on top and the local player above all.
    std::vector<QRectF> taken; // what a name must not cover: the dots, then the names placed
    for (auto blip = _picture.blips.rbegin(); blip != _picture.blips.rend(); ++blip) {
        const bool dead = blip->life == models::VududedorLifeState::dead;
        const QColor color = withAlpha(blip->local ? c.accent : c.onSurface, dead ? kDimmed : 1);
        const QPointF at = place(blip->offset);
        const double dot = (blip->local ? m.radarLocalDot : m.radarDot) / 2.0;
        if (blip->facing) {
            paintWedge(painter, at, *blip->facing, blip->local ? m.radarWedge : m.radarWedge / 2.0, color);
        }
        if (blip->local) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(withAlpha(color, 0.22));
            painter.drawEllipse(at, dot + m.radarHalo, dot + m.radarHalo);
        }
        if (blip->disconnected) {
            const double pen = m.radarTrailWidth;
            painter.setPen(QPen(color, pen));
            painter.setBrush(c.pageBackground);
            painter.drawEllipse(at, dot - pen / 2, dot - pen / 2);
        } else {
            painter.setPen(QPen(c.pageBackground, 1.5));
            painter.setBrush(color);
            painter.drawEllipse(at, dot, dot);
        }
        const double around = dot + (blip->local ? m.radarHalo : 0);
        taken.emplace_back(at.x() - around, at.y() - around, 2 * around, 2 * around);
    }

    // Names on a backing of the disc's colour (trails and rings pass under them), each where it covers no dot
    // and no name placed before it: right of its dot, else left, above or below. The local player's first, then
    // the nearest.
    painter.setFont(font());
    const QRectF inside = QRectF(rect()).adjusted(1, 1, -1, -1);
    for (const radar::Blip& blip : _picture.blips) {
        const bool dead = blip.life == models::VududedorLifeState::dead;
        const QPointF at = place(blip.offset);
        const double around = (blip.local ? m.radarLocalDot / 2.0 + m.radarHalo : m.radarDot / 2.0) + m.space.xxs;
        const QStaticText& name = _shapedName(blip.name);
        const QSizeF size = name.size() + QSizeF(2 * m.space.xs, m.space.xxs);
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
        painter.setPen(Qt::NoPen);
        painter.setBrush(withAlpha(c.pageBackground, 0.85));
        painter.drawRoundedRect(box, box.height() / 2, box.height() / 2);
        painter.setPen(blip.local ? c.accent : withAlpha(c.onSurfaceVariant, dead ? kDimmed : 1));
        painter.drawStaticText(box.topLeft() + QPointF(m.space.xs, m.space.xxs / 2.0), name);
    }
}
