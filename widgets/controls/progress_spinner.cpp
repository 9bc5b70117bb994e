#include "widgets/controls/progress_spinner.h"

#include "theme/theme.h"

#include <QPainter>

#include <cmath>

namespace {

constexpr int kCycleMs = 1333 * 4;
constexpr int kStartMs = 450;

QVariantAnimation* startClock(QVariantAnimation& clock)
{
    clock.setStartValue(0);
    clock.setEndValue(kCycleMs);
    clock.setDuration(kCycleMs);
    clock.setLoopCount(-1);
    return &clock;
}

} // namespace

void ProgressSpinner::paint(QPainter& painter, const QRectF& box, const QColor& color, qreal strokeWidth,
                            qint64 elapsedMs)
{
    // The arc turns steadily while it grows from a small share of the circle to a large one and back, its
    // tail catching up with its head: a 1.333 s period of growing and shrinking, four of them per cycle.
    const qreal period = 1333.0;
    const qreal phase = std::fmod(static_cast<qreal>(elapsedMs), period) / period;
    const auto ease = [](qreal t) { return t < 0.5 ? 4 * t * t * t : 1 - std::pow(-2 * t + 2, 3) / 2; };
    const qreal minSweep = 10.0;
    const qreal maxSweep = 270.0;
    qreal head;
    qreal tail;
    if (phase < 0.5) {
        head = ease(phase * 2) * (maxSweep - minSweep);
        tail = 0;
    } else {
        head = maxSweep - minSweep;
        tail = ease((phase - 0.5) * 2) * (maxSweep - minSweep);
    }
    const qreal cycles = std::floor(static_cast<qreal>(elapsedMs) / period);
    const qreal rotation =
        std::fmod(static_cast<qreal>(elapsedMs) * 360.0 / 1568.0 + cycles * (maxSweep - minSweep), 360.0);
    const qreal start = rotation + tail;
    const qreal sweep = head - tail + minSweep;

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, strokeWidth);
    pen.setCapStyle(Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    const QRectF arcBox = box.adjusted(strokeWidth / 2, strokeWidth / 2, -strokeWidth / 2, -strokeWidth / 2);
    // Qt counts angles counter-clockwise from three o'clock in sixteenths of a degree; the arc runs clockwise
    // from twelve o'clock.
    painter.drawArc(arcBox, qRound((90 - start) * 16), qRound(-sweep * 16));
    painter.restore();
}

ProgressSpinner::ProgressSpinner(QWidget* parent)
    : QWidget(parent)
    , _color(theme::colors().primary)
{
    setFixedSize(18, 18);
    startClock(_clock);
    connect(&_clock, &QVariantAnimation::valueChanged, this, [this] { update(); });
}

void ProgressSpinner::setColor(const QColor& color)
{
    _color = color;
    update();
}

void ProgressSpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    paint(painter, QRectF(rect()), _color, 2, kStartMs + _clock.currentTime());
}

void ProgressSpinner::showEvent(QShowEvent*)
{
    _clock.start();
}

void ProgressSpinner::hideEvent(QHideEvent*)
{
    _clock.stop();
}

SpinnerClock::SpinnerClock(std::function<void()> repaint, QObject* parent)
    : QObject(parent)
{
    startClock(_animation);
    connect(&_animation, &QVariantAnimation::valueChanged, this, [repaint] { repaint(); });
}

void SpinnerClock::setRunning(bool running)
{
    if (running && _animation.state() != QAbstractAnimation::Running) {
        _animation.start();
    } else if (!running) {
        _animation.stop();
    }
}

qint64 SpinnerClock::elapsedMs() const
{
    // A little into the cycle: the first frame shows an arc, not a dot.
    return kStartMs + _animation.currentLoop() * static_cast<qint64>(kCycleMs) + _animation.currentLoopTime();
}
