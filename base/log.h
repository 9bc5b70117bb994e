#pragma once

// The program's logging categories, one per layer. The program writes them to its log file (the shell installs
// the writer at start); tests and tools see them on standard error. What goes into a line: what happened, where,
// and the kind of error. Never an access or refresh token, a password, an e-mail code, the PKCE verifier, the
// connector secret, or what a position packet holds beyond its counts.

#include <QLoggingCategory>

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
