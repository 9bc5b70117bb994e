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
    // No JSON text holds a raw NUL (a string writes it \u0000), and the library's parser would take one as the
    // end of the input: a document followed by a NUL and anything at all would pass.
    if (const auto nul = bytes.find('\0'); nul != std::string_view::npos) {
        throw FormatError("JSON text holds a NUL byte at byte offset " + std::to_string(nul) + ".");
    }
    if (auto value = detail::readJsonQuickly(bytes)) {
        return std::move(*value);
    }
    return detail::readJsonFully(bytes);
}

} // namespace models
