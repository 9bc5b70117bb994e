/*
 * Builds the settings from two compile-time strings and treats a blank-only value as missing.
 */
#include "app/config.h"

#include "app/build_settings.h"

bool VududedConfig::isConfigured() const
{
    return !backendUrl.trimmed().isEmpty() && !publishableKey.trimmed().isEmpty();
}

VududedConfig VududedConfig::fromBuild()
{
    return {QStringLiteral(PELTO_BACKEND_URL), QStringLiteral(PELTO_PUBLISHABLE_KEY)};
}
