#include "app/config.h"

#include "app/build_settings.h"

QString VududedConfig::backendUrl()
{
    return QStringLiteral(PELTO_BACKEND_URL);
}

QString VududedConfig::publishableKey()
{
    return QStringLiteral(PELTO_PUBLISHABLE_KEY);
}

bool VududedConfig::isConfigured()
{
    return !backendUrl().trimmed().isEmpty() && !publishableKey().trimmed().isEmpty();
}
