#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

// A failure of the Auth service (or of reaching it). Callers read `message`; `status` and `code` are the
// service's HTTP status and error code when it answered.
class AuthError : public std::runtime_error {
public:
    explicit AuthError(std::string message, std::optional<std::string> status = std::nullopt,
                       std::optional<std::string> code = std::nullopt)
        : std::runtime_error(message)
        , message(std::move(message))
        , status(std::move(status))
        , code(std::move(code))
    {
    }

    std::string message;
    std::optional<std::string> status;
    std::optional<std::string> code;
};
