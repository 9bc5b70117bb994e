#include "model/text/json_text.h"

#include "model/format_error.h"
#include "model/text/json_readers.h"
#include "model/text/utf8_text.h"

namespace models {

Json decodeJson(std::string_view bytes)
{
    if (const auto offset = firstInvalidUtf8(bytes)) {
        throw FormatError("Invalid UTF-8 sequence at byte offset " + std::to_string(*offset) + ".");
    }
    if (auto value = detail::readJsonQuickly(bytes)) {
        return std::move(*value);
    }
    return detail::readJsonFully(bytes);
}

} // namespace models
