/*
 * Parses bytes as JSON and picks texts out of objects, returning nothing where the input is
 * malformed or of another kind.
 */
#include "backend/json_fields.h"

#include "model/format_error.h"

using models::Json;

std::optional<QString> jsonString(const Json& json, const char* key)
{
    if (!json.is_object()) {
        return std::nullopt;
    }
    const auto it = json.find(key);
    // A number or null under the key counts as missing; it is not converted.
    return it != json.end() && it->is_string() ? std::optional<QString>(QString::fromStdString(it->get<std::string>()))
                                               : std::nullopt;
}

std::optional<Json> jsonOf(const QByteArray& bytes)
{
    try {
        return models::decodeJson(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    } catch (const models::FormatError&) {
        return std::nullopt;
    }
}
