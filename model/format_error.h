#pragma once

#include <stdexcept>
#include <string>

namespace models {

// A validation failure. The message is English and goes back to adapters verbatim.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const std::string& message)
        : std::runtime_error(message)
        , message(message)
    {
    }

    std::string message;
};

} // namespace models
