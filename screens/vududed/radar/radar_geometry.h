#pragma once

// The radar's arithmetic, free of widgets and of time: which two axes of a game make its ground, where a point
// of that ground lands on the drawing, which way a facing points there, and how far the drawing reaches.

#include <QPointF>
#include <QString>

#include <optional>
#include <string_view>

namespace radar {

// The plane seen from above. Among Us is a flat map whose adapters send x and y (and no z); a 3D game such
// as R.E.P.O. has y for height, so its ground is x and z. Either way the first axis points right and the
// second up: the game's own axes, never turned to the player's facing.
enum class Plane { xy, xz };

Plane planeFor(std::string_view gameSlug);
// The caption that names the axes drawn: "上から見た x–z 平面（右 +x・上 +z）".
QString planeCaption(Plane plane);

// A point of the ground in game units: `across` along the first axis, `ahead` along the second.
struct Ground {
    double across = 0;
    double ahead = 0;

    bool operator==(const Ground&) const = default;
};

Ground ground(double x, double y, double z, Plane plane);
double distance(Ground from, Ground to);

// Where `point` lands on the drawing whose middle shows `centre`, at `pixelsPerUnit`: the first axis to the
// right, the second axis up (the drawing's y grows downwards).
QPointF toDrawing(Ground point, Ground centre, double pixelsPerUnit, QPointF middle);

// The unit vector of a facing on the drawing. A facing is the angle from the first axis towards the second
// (what the self-test and the example adapters send: their facing follows their motion), so 0 points right
// and a quarter turn points up.
QPointF facingOnDrawing(double facingRadians);

// ---- Zoom

// The scale ring's distance is a round figure of the 1–2–5 series (1, 2, 5, 10, 20, 50…); the drawing
// reaches twice as far as the ring, from its middle to its edge. A player is drawn inside the edge while the
// spread (the farthest distance to be shown) stays within kZoomOutAt of the reach; a spread below kZoomInAt
// of a smaller reach zooms in. Between the two the scale stays, so a player walking along the edge does not
// make it pump.
inline constexpr double kMinRing = 1;
inline constexpr double kMaxRing = 5'000'000; // beyond the farthest two coordinates the endpoint accepts
inline constexpr double kZoomOutAt = 0.9;
inline constexpr double kZoomInAt = 0.6;

// The smallest ring of the series, at least kMinRing, whose reach times `share` holds `spread`.
double ringHolding(double spread, double share);
// The ring after `current` (none at first) for a new spread.
double nextRing(std::optional<double> current, double spread);
// The ring's label: "1", "20", "5000", "5000000" (whole figures of the series, no separators).
QString ringLabel(double ring);

// A distance as the radar says it: one decimal ("4.2", "0.0", "1250.5").
QString distanceText(double distance);

} // namespace radar
