#pragma once

#include "model/text/json_text.h"

#include <QByteArray>
#include <QString>

#include <optional>

// Reading the backend's JSON answers and the values kept in the preference store.

// The bytes as JSON, or nothing when they are none.
std::optional<models::Json> jsonOf(const QByteArray& bytes);
// The text under `key` of a JSON object, or nothing.
std::optional<QString> jsonString(const models::Json& json, const char* key);
