#pragma once

#include "backend/platform_services.h"

#include <QString>

#include <memory>

// The preference store in the system's credential store, for `service`: QtKeychain's (the Keychain on macOS, the
// Secret Service on Linux; system_preference_store_keychain.cpp) or the program's own in the Windows Credential
// Manager (system_preference_store_windows.cpp).
std::unique_ptr<PreferenceStore> makeSystemPreferenceStore(const QString& service);
