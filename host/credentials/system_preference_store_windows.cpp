#include "host/credentials/credential_manager_store.h"
#include "host/credentials/system_preference_store.h"

std::unique_ptr<PreferenceStore> makeSystemPreferenceStore(const QString& service)
{
    return std::make_unique<CredentialManagerStore>(service);
}
