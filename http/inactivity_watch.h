#pragma once

#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>

// Inactivity deadlines of every connection on one timer. All entries share one limit, so the order in
// which they were armed is also the order of their deadlines: arming appends, and only the head needs
// the timer. Per-connection timers would cost a search through the event loop's timer list each time.
class InactivityWatch : public QObject {
public:
    using SteadyClock = std::chrono::steady_clock;

    struct Entry {
        virtual ~Entry() = default;
        virtual void expired() = 0;
        // May be cut to make room: idle, or with an unfinished request; never one whose bytes wait unread.
        virtual bool canBeCut() const = 0;
        // Cut without waiting for the deadline, to make room.
        virtual void evict() = 0;
        Entry* previous = nullptr;
        Entry* next = nullptr;
        bool armed = false;
        SteadyClock::time_point deadline;
    };

    explicit InactivityWatch(std::chrono::milliseconds limit)
        : _limit(limit)
    {
        _timer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, [this] { _expireDue(); });
    }

    void arm(Entry* entry)
    {
        disarm(entry);
        entry->deadline = SteadyClock::now() + _limit;
        entry->armed = true;
        entry->previous = _tail;
        (_tail ? _tail->next : _head) = entry;
        _tail = entry;
        if (!_timer.isActive()) {
            _timer.start(_limit);
        }
    }

    void disarm(Entry* entry)
    {
        if (!entry->armed) {
            return;
        }
        (entry->previous ? entry->previous->next : _head) = entry->next;
        (entry->next ? entry->next->previous : _tail) = entry->previous;
        entry->previous = entry->next = nullptr;
        entry->armed = false;
    }

    // The entry silent for the longest time among those that may be cut, or nothing.
    Entry* oldestCuttable() const
    {
        for (Entry* entry = _head; entry; entry = entry->next) {
            if (entry->canBeCut()) {
                return entry;
            }
        }
        return nullptr;
    }

private:
    void _expireDue()
    {
        const auto now = SteadyClock::now();
        while (_head && _head->deadline <= now) {
            Entry* due = _head;
            disarm(due);
            due->expired();
        }
        if (_head) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(_head->deadline - SteadyClock::now());
            _timer.start(std::max(left, std::chrono::milliseconds(1)));
        }
    }

    std::chrono::milliseconds _limit;
    QTimer _timer;
    Entry* _head = nullptr;
    Entry* _tail = nullptr;
};
