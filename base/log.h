#pragma once

// The program's logging categories, one per layer. The program writes them to its log file (the shell installs
// the writer at start); tests and tools see them on standard error. What goes into a line: what happened, where,
// and the kind of error. Never an access or refresh token, a password, an e-mail code, the PKCE verifier, the
// connector secret, or what a position packet holds beyond its counts.

#include <QLoggingCategory>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <utility>

// Defined here rather than with Q_LOGGING_CATEGORY so that the header is the whole of it: each is one object for
// the whole program.
#define PELTO_LOG_CATEGORY(function, name)                                                                             \
    inline const QLoggingCategory& function()                                                                          \
    {                                                                                                                  \
        static const QLoggingCategory category(name);                                                                  \
        return category;                                                                                               \
    }

PELTO_LOG_CATEGORY(httpLog, "pelto.http")
PELTO_LOG_CATEGORY(backendLog, "pelto.backend")
PELTO_LOG_CATEGORY(authLog, "pelto.auth")
PELTO_LOG_CATEGORY(bridgeLog, "pelto.bridge")
PELTO_LOG_CATEGORY(sessionLog, "pelto.session")
PELTO_LOG_CATEGORY(uiLog, "pelto.ui")
PELTO_LOG_CATEGORY(appLog, "pelto.app")
PELTO_LOG_CATEGORY(hostLog, "pelto.host")

#undef PELTO_LOG_CATEGORY

// Something that can happen many times a second (an adapter's refused packets, publishes that fail while the
// backend is away) is said once per interval and kind, with how often it happened meanwhile.
class LogThrottle {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    explicit LogThrottle(
        std::chrono::milliseconds interval = std::chrono::seconds(10),
        Clock clock = [] { return std::chrono::steady_clock::now(); })
        : _interval(interval)
        , _clock(std::move(clock))
    {
    }

    // How many times `kind` happened since its last line, this time included, when a line is due now; 0 when
    // this time is only counted.
    int take(int kind)
    {
        Entry& entry = _entries[kind];
        ++entry.count;
        const auto now = _clock();
        if (entry.said && now - *entry.said < _interval) {
            return 0;
        }
        entry.said = now;
        return std::exchange(entry.count, 0);
    }

private:
    struct Entry {
        std::optional<std::chrono::steady_clock::time_point> said;
        int count = 0;
    };
    std::chrono::milliseconds _interval;
    Clock _clock;
    std::map<int, Entry> _entries;
};
