/*
 * Turns the raw bytes of one request into a copied head and decoded body pieces with Boost.Beast,
 * and judges from that head whether the request names a loopback host. The head must be fed until
 * it is done before it is copied out or any body is fed, since both feeds drive the same Beast
 * parser. Each feed reports how many bytes it used; the caller offers the rest again together with
 * newer bytes. A call that returns Failed or TooLarge leaves its reason in the shared error text.
 */
#include "http/http_request_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <string>

namespace http = boost::beast::http;

std::string_view HttpRequestHead::path() const
{
    std::string_view view(target);
    view = view.substr(0, view.find('?'));
    // An absolute target ("http://host:port/path") names the path after its authority.
    if (const auto authority = absoluteAuthority()) {
        const std::size_t start = view.find("://") + 3 + authority->size();
        return start < view.size() ? view.substr(start) : std::string_view("/");
    }
    return view;
}

std::optional<std::string_view> HttpRequestHead::absoluteAuthority() const
{
    const std::string_view view(target);
    const std::size_t scheme = view.find("://");
    if (scheme == std::string_view::npos || view.starts_with('/')) {
        return std::nullopt;
    }
    const std::string_view rest = view.substr(scheme + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

namespace {

// A loopback host name, with the bound port when a port is given.
bool isLoopbackAuthority(std::string_view host, std::uint16_t boundPort)
{
    std::string_view name = host;
    std::optional<std::string_view> portText;
    // An IPv6 literal contains colons itself, so its port is looked for only behind the closing
    // bracket: "[::1]:8080" gives the name "[::1]" and the port "8080".
    if (host.starts_with('[')) {
        const std::size_t close = host.find(']');
        if (close == std::string_view::npos) {
            return false;
        }
        name = host.substr(0, close + 1);
        const std::string_view rest = host.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                return false;
            }
            portText = rest.substr(1);
        }
    } else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        name = host.substr(0, colon);
        portText = host.substr(colon + 1);
    }
    if (name != "127.0.0.1" && !equalsIgnoringCase(name, "localhost") && name != "[::1]") {
        return false;
    }
    if (portText) {
        // At most five digits, so std::stoul can neither throw nor overflow. "localhost:" is
        // refused for its empty port, while "localhost" without a colon passes for every bound
        // port.
        if (portText->empty() || portText->size() > 5 ||
            portText->find_first_not_of("0123456789") != std::string_view::npos) {
            return false;
        }
        if (std::stoul(std::string(*portText)) != boundPort) {
            return false;
        }
    }
    return true;
}

} // namespace

bool HttpRequestHead::hasLoopbackHost(std::uint16_t boundPort) const
{
    // Exactly one Host field also guarantees that the dereference of field("host") below has a
    // value.
    if (fieldCount("host") != 1) {
        return false;
    }
    const auto authority = absoluteAuthority();
    return isLoopbackAuthority(*field("host"), boundPort) && (!authority || isLoopbackAuthority(*authority, boundPort));
}

// The returned view points into this head's own strings, so it must not outlive the head or a
// change to its fields.
std::optional<std::string_view> HttpRequestHead::field(std::string_view name) const
{
    for (const auto& [key, value] : fields) {
        if (equalsIgnoringCase(key, name)) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

std::size_t HttpRequestHead::fieldCount(std::string_view name) const
{
    return std::count_if(fields.begin(), fields.end(),
                         [&](const auto& f) { return equalsIgnoringCase(f.first, name); });
}

// Keeps the Beast types out of the header. With buffer_body, Beast writes decoded body bytes into
// memory that feedBody supplies on each turn.
struct HttpRequestParser::Impl {
    http::request_parser<http::buffer_body> parser;
};

HttpRequestParser::HttpRequestParser(std::size_t maxHeadBytes)
    : _impl(std::make_unique<Impl>())
    , _maxHeadBytes(maxHeadBytes)
{
    auto& parser = _impl->parser;
    parser.header_limit(static_cast<std::uint32_t>(maxHeadBytes));
    // The caller counts body bytes itself. (No limit would be boost::none, but Boost 1.74 then refuses
    // every body with a length: it compares the length with an empty optional.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Not eager while the head is read: the parser stops at the end of the head, so body bytes
    // that arrived with it stay unconsumed for feedBody.
    parser.eager(false);
}

// Defined here because unique_ptr can delete Impl only where the type is complete.
HttpRequestParser::~HttpRequestParser() = default;

HttpRequestParser::Result HttpRequestParser::feedHead(std::string_view bytes, std::size_t& consumed)
{
    auto& parser = _impl->parser;
    consumed = 0;
    while (!parser.is_header_done()) {
        boost::system::error_code error;
        const std::size_t used =
            parser.put(boost::asio::buffer(bytes.data() + consumed, bytes.size() - consumed), error);
        consumed += used;
        // Beast's own limit holds for one field at a time; the whole head is counted here.
        _headBytes += used;
        // Tested before the parser's own result, so a head over the limit ends as TooLarge even
        // when Beast merely wants more. The count runs on across calls; bytes offered again count
        // once, when consumed.
        if (_headBytes > _maxHeadBytes) {
            _error = "the request head is larger than allowed";
            return Result::TooLarge;
        }
        if (error == http::error::need_more) {
            return Result::NeedMore;
        }
        if (error) {
            _error = error.message();
            return error == http::error::header_limit ? Result::TooLarge : Result::Failed;
        }
        // Neither an error nor progress: without this return the loop would spin on the same
        // bytes.
        if (used == 0 && !parser.is_header_done()) {
            return Result::NeedMore;
        }
    }
    if (!_hasOnlyKnownTransferCoding()) {
        _error = "unsupported transfer coding";
        return Result::Failed;
    }
    // From here on one call may run through several parts of the body, such as successive chunks.
    parser.eager(true);
    return Result::Done;
}

// No Transfer-Encoding, or "chunked" alone: a body in any other coding (gzip, deflate, several) cannot be read.
bool HttpRequestParser::_hasOnlyKnownTransferCoding() const
{
    const auto& message = _impl->parser.get();
    std::vector<std::string_view> codings;
    for (const auto& field : message) {
        const auto name = field.name_string();
        if (!equalsIgnoringCase(std::string_view(name.data(), name.size()), "transfer-encoding")) {
            continue;
        }
        std::string_view value(field.value().data(), field.value().size());
        while (!value.empty()) {
            const std::size_t comma = value.find(',');
            std::string_view coding = value.substr(0, comma);
            const auto first = coding.find_first_not_of(" \t");
            const auto last = coding.find_last_not_of(" \t");
            coding = first == std::string_view::npos ? std::string_view() : coding.substr(first, last - first + 1);
            // Empty list items are skipped, so "chunked," still counts as one coding. "gzip,
            // chunked" gives two and is refused, as are two fields that each say "chunked".
            if (!coding.empty()) {
                codings.push_back(coding);
            }
            value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
        }
    }
    return codings.empty() || (codings.size() == 1 && equalsIgnoringCase(codings.front(), "chunked"));
}

HttpRequestHead HttpRequestParser::head() const
{
    const auto& message = _impl->parser.get();
    HttpRequestHead head;
    head.method = std::string(message.method_string());
    head.target = std::string(message.target());
    head.keepAlive = message.keep_alive();
    for (const auto& field : message) {
        std::string name(field.name_string());
        for (char& c : name) {
            // Only ASCII letters change, independent of the locale.
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        head.fields.emplace_back(std::move(name), std::string(field.value()));
    }
    return head;
}

// `consumed` counts wire bytes, chunk framing included, so it can exceed what is appended to
// `body`. Bytes decoded before a failure remain in `body`.
HttpRequestParser::Result HttpRequestParser::feedBody(std::string_view bytes, std::size_t& consumed, std::string& body)
{
    auto& parser = _impl->parser;
    consumed = 0;
    char scratch[16 * 1024];
    while (!parser.is_done()) {
        auto& target = parser.get().body();
        // Beast moves this pointer and lowers the size as it writes, so both are set anew on each
        // turn.
        target.data = scratch;
        target.size = sizeof scratch;
        boost::system::error_code error;
        const std::size_t used =
            parser.put(boost::asio::buffer(bytes.data() + consumed, bytes.size() - consumed), error);
        consumed += used;
        // The size now holds the room left over: if 16,000 of the 16,384 bytes remain, 384 were
        // decoded.
        body.append(scratch, sizeof scratch - target.size);
        // The scratch buffer is full, not the input used up: a plain body of 20,000 bytes given at
        // once takes 16,384 on the first turn and 3,616 on the next.
        if (error == http::error::need_buffer) {
            continue;
        }
        if (error == http::error::need_more) {
            return Result::NeedMore;
        }
        if (error) {
            _error = error.message();
            return Result::Failed;
        }
        if (used == 0 && !parser.is_done()) {
            return Result::NeedMore;
        }
    }
    return Result::Done;
}

bool HttpRequestParser::bodyDone() const
{
    return _impl->parser.is_done();
}

std::optional<std::uint64_t> HttpRequestParser::bodyBytesLeft() const
{
    const auto& parser = _impl->parser;
    // Asked first, so that a chunked body already at its end reports 0 and not an unknown length.
    if (parser.is_done()) {
        return 0;
    }
    if (parser.chunked()) {
        return std::nullopt;
    }
    const auto left = parser.content_length_remaining();
    return left ? std::optional<std::uint64_t>(*left) : std::nullopt;
}
