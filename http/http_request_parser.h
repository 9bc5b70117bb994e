#pragma once

#include "base/http_text.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The head of an HTTP/1.x request: what a handler needs before it decides to read a body.
struct HttpRequestHead {
    std::string method;
    std::string target;
    // Field names lower-cased, values as sent, in the order sent (repeated fields stay repeated).
    std::vector<std::pair<std::string, std::string>> fields;
    // The client allows the connection to carry another request: HTTP/1.1 without "Connection: close", or
    // HTTP/1.0 with "Connection: keep-alive".
    bool keepAlive = false;

    // The target's path, without query string (also of an absolute target such as http://host/path).
    std::string_view path() const;
    // The authority of an absolute target, or nothing for the usual "/path" form.
    std::optional<std::string_view> absoluteAuthority() const;
    // The first value of a field (name compared without case), or nothing.
    std::optional<std::string_view> field(std::string_view name) const;
    std::size_t fieldCount(std::string_view name) const;
    // Exactly one Host field, naming a loopback address (127.0.0.1, localhost, [::1]) with the bound port or
    // none; an absolute target must name such an authority too. What a page that rebinds a host name to
    // 127.0.0.1 cannot send.
    bool hasLoopbackHost(std::uint16_t boundPort) const;
};

// A request parser that never touches a socket: bytes go in, the head and then body bytes come out.
// One parser per request.
class HttpRequestParser {
public:
    explicit HttpRequestParser(std::size_t maxHeadBytes);
    ~HttpRequestParser();
    HttpRequestParser(const HttpRequestParser&) = delete;
    HttpRequestParser& operator=(const HttpRequestParser&) = delete;

    enum class Result { NeedMore, Done, Failed, TooLarge };

    // Feeds bytes of the head; returns how many it consumed. Done once the head is complete; Failed on a
    // malformed head or a transfer coding other than chunked alone (a gzip body would be read as plain), TooLarge
    // on a head larger than the limit, counted over all its fields.
    Result feedHead(std::string_view bytes, std::size_t& consumed);
    // Only after the head is done.
    HttpRequestHead head() const;

    // Feeds bytes of the body (content-length or chunked), appending the decoded body to `body`.
    // Done at the end of the body, Failed on malformed framing. A request without body is done at once.
    Result feedBody(std::string_view bytes, std::size_t& consumed, std::string& body);
    bool bodyDone() const;
    // Body bytes still to come by the declared length (0 when done); nothing for a chunked body, whose length
    // is not known before its end.
    std::optional<std::uint64_t> bodyBytesLeft() const;

    std::string errorText() const { return _error; }

private:
    bool _hasOnlyKnownTransferCoding() const;

    struct Impl;
    std::unique_ptr<Impl> _impl;
    std::size_t _maxHeadBytes;
    std::size_t _headBytes = 0;
    std::string _error;
};
