#include "screens/vududed/radar/radar_geometry.h"

#include <cmath>

namespace radar {

Plane planeFor(std::string_view gameSlug)
{
    return gameSlug == "among-us" ? Plane::xy : Plane::xz;
}

QString planeCaption(Plane plane)
{
    return plane == Plane::xy ? QStringLiteral("上から見た x–y 平面（右が +x、上が +y）")
                              : QStringLiteral("上から見た x–z 平面（右が +x、上が +z）");
}

Ground ground(double x, double y, double z, Plane plane)
{
    return {x, plane == Plane::xy ? y : z};
}

double distance(Ground from, Ground to)
{
    return std::hypot(to.across - from.across, to.ahead - from.ahead);
}

QPointF toDrawing(Ground point, Ground centre, double pixelsPerUnit, QPointF middle)
{
    return {middle.x() + (point.across - centre.across) * pixelsPerUnit,
            middle.y() - (point.ahead - centre.ahead) * pixelsPerUnit};
}

QPointF facingOnDrawing(double facingRadians)
{
    return {std::cos(facingRadians), -std::sin(facingRadians)};
}

double ringHolding(double spread, double share)
{
    // Walked up in whole steps, so every ring is an exact figure of the series (no logarithm to round).
    for (double decade = 1;; decade *= 10) {
        for (const double step : {1.0, 2.0, 5.0}) {
            const double ring = step * decade;
            if (ring < kMinRing) {
                continue;
            }
            if (2 * ring * share >= spread || ring >= kMaxRing) {
                return ring;
            }
        }
    }
}

double nextRing(std::optional<double> current, double spread)
{
    if (!current || spread > 2 * *current * kZoomOutAt) {
        return ringHolding(spread, kZoomOutAt);
    }
    const double comfortable = ringHolding(spread, kZoomInAt);
    return comfortable < *current ? comfortable : *current;
}

QString ringLabel(double ring)
{
    return QString::number(ring, 'f', 0);
}

QString distanceText(double distance)
{
    return QString::number(distance, 'f', 1);
}

} // namespace radar
