#pragma once

#include <QString>

// The two backend settings. The program reads the ones fixed when it was built (fromBuild); nothing
// changes them at run time.
struct VududedConfig {
    QString backendUrl;
    QString publishableKey;

    // Both settings, trimmed, are non-empty.
    bool isConfigured() const;

    static VududedConfig fromBuild();
};
