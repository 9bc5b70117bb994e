#pragma once

// Periodic work on the event loop behind an interface, so that tests and the fuzzer can run each step by hand.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>

// One step of periodic work, from RepeatingScheduler::every. It runs until paused, and may be paused from
// within the step itself. A paused step costs nothing: no timer wakes the program for it.
class RepeatingStep : public QObject {
public:
    virtual void pause() = 0;
    // Running again: the next run comes when a whole interval has passed since the last one (at once if
    // that was longer ago), so that pausing and resuming never runs the step more often than every interval.
    virtual void resume() = 0;
    virtual bool isRunning() const = 0;
};

// Runs periodic work. The default one uses the event loop's timers; tests and the fuzzer take a manual one
// and run each step themselves.
class RepeatingScheduler {
public:
    virtual ~RepeatingScheduler() = default;
    // Calls `step` every `interval` until the returned handle is destroyed or paused; starts running.
    virtual std::unique_ptr<RepeatingStep> every(std::chrono::milliseconds interval, std::function<void()> step) = 0;

    // The one built on QTimer.
    static RepeatingScheduler& eventLoop();
};

namespace repeating {

// Timers of the event loop, owned by the handle.
class TimerStep : public RepeatingStep {
public:
    TimerStep(std::chrono::milliseconds interval, std::function<void()> step)
        : _interval(interval)
    {
        _timer.setTimerType(Qt::CoarseTimer);
        QObject::connect(&_timer, &QTimer::timeout, this, [this, step = std::move(step)] {
            // The first run after a resume may have come early; the ones after it keep the interval.
            _timer.setInterval(_interval);
            _lastRun.start();
            step();
        });
        _lastRun.start();
        _timer.start(_interval);
    }

    void pause() override { _timer.stop(); }
    void resume() override
    {
        if (_timer.isActive()) {
            return;
        }
        const auto since = std::chrono::milliseconds(_lastRun.elapsed());
        _timer.start(std::max(std::chrono::milliseconds(0), _interval - since));
    }
    bool isRunning() const override { return _timer.isActive(); }

private:
    std::chrono::milliseconds _interval;
    QTimer _timer;
    QElapsedTimer _lastRun;
};

class EventLoopScheduler : public RepeatingScheduler {
public:
    std::unique_ptr<RepeatingStep> every(std::chrono::milliseconds interval, std::function<void()> step) override
    {
        return std::make_unique<TimerStep>(interval, std::move(step));
    }
};

} // namespace repeating

inline RepeatingScheduler& RepeatingScheduler::eventLoop()
{
    static repeating::EventLoopScheduler scheduler;
    return scheduler;
}
