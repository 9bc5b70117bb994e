#pragma once

#include <QString>

// The two backend settings fixed when the program is built.
class VududedConfig {
public:
    static QString backendUrl();
    static QString publishableKey();
    // Both settings, trimmed, are non-empty.
    static bool isConfigured();
};
