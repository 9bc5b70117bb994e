#pragma once

#include "theme/theme.h"

#include <QVariantAnimation>

#include <chrono>
#include <functional>

namespace theme {

// A number that moves to its target over a short time. Paint code reads value(); the owner is told on every
// step so that it repaints what changed. Runs on Qt's shared animation timer, only while it moves; a change
// of target mid-way continues from where it is. With reduced motion it jumps.
class AnimatedValue {
public:
    AnimatedValue(qreal initial, std::chrono::milliseconds duration, std::function<void()> onStep)
        : _value(initial)
        , _target(initial)
        , _onStep(std::move(onStep))
    {
        _animation.setDuration(static_cast<int>(duration.count()));
        _animation.setEasingCurve(QEasingCurve::OutCubic);
        QObject::connect(&_animation, &QVariantAnimation::valueChanged, [this](const QVariant& value) {
            _value = value.toReal();
            _onStep();
        });
    }

    qreal value() const { return _value; }
    qreal target() const { return _target; }
    bool isRunning() const { return _animation.state() == QAbstractAnimation::Running; }

    void animateTo(qreal target)
    {
        if (target == _target) {
            return;
        }
        _target = target;
        _animation.stop();
        if (reducedMotion()) {
            _value = target;
            _onStep();
            return;
        }
        _animation.setStartValue(_value);
        _animation.setEndValue(target);
        _animation.start();
    }

    void jumpTo(qreal target)
    {
        _animation.stop();
        _value = _target = target;
        _onStep();
    }

private:
    qreal _value;
    qreal _target;
    std::function<void()> _onStep;
    QVariantAnimation _animation;
};

} // namespace theme
