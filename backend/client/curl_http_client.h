#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// HTTP requests through libcurl's multi interface, driven by the calling thread's event loop: a socket notifier
// for each socket curl watches, one timer for curl's own deadlines and one for the limits of our own. Nothing
// blocks and no thread is started for it (a host name is looked up by curl's resolver).
//
// Why libcurl: the backend sees a pairing claim, a sign-in or a token refresh exactly once or not at all, every
// request ends, and an answer cannot make the program hold more than a bounded amount of it. A well-kept client
// with a TLS stack on every system (OpenSSL here, Schannel on Windows) does the framing; this class decides what
// may be sent again and bounds what comes back.
//
// - `Delivery::once` requests (anything that changes state at the backend) go on a connection of their own,
//   closed after the answer, and are never sent again, whatever happens to them.
// - `Delivery::repeatable` requests (reading ones, and publishes, which carry their sequence number) may share a
//   kept connection; curl sends one once more on a new connection when the kept one died before any byte of
//   the answer came, which is what a server closing an idle connection just as a request goes out looks like.
// - Every request has an overall deadline and a silence limit (connecting, and each wait for more of the
//   answer); the head (every line, interim answers and trailers included) and the body are bounded.
// - No redirects are followed, no proxy is used, nothing is cached, no cookies are kept, HTTP/1.1 only (an
//   answer's reason phrase is part of what callers read). TLS is checked against the system's authorities and
//   the host's name, before any byte of the request goes out.
class CurlHttpClient {
public:
    using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

    enum class Delivery { once, repeatable };

    struct Limits {
        // Connecting, and each wait for more of the answer.
        std::chrono::milliseconds silence{20000};
        // The whole request, from the first step to the last byte of the answer.
        std::chrono::milliseconds deadline{30000};
    };

    struct Response {
        // No answer: the connection could not be made, broke, stayed silent or took too long, the answer could
        // not be read or was too large, or the client went away. `error` says which, for people.
        bool failed = false;
        QString error;
        int status = 0;
        QByteArray reason;
        Headers headers;
        QByteArray body;

        // The first field of that name, compared without case.
        std::optional<QByteArray> header(std::string_view name) const;
    };

    // Answer heads of real services stay far below this; a body this large is no answer of the backend's.
    static constexpr std::size_t kHeadLimit = 64 * 1024;
    static constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;

    static inline const QString kSilenceText = QStringLiteral("The server did not answer in time.");
    static inline const QString kDeadlineText = QStringLiteral("The request took longer than its time limit.");
    static inline const QString kCancelledText = QStringLiteral("The request was cancelled.");

    // Kept connections are closed once nothing has been sent for `idleLimit` (servers close theirs too).
    explicit CurlHttpClient(std::chrono::milliseconds idleLimit = std::chrono::seconds(30));
    ~CurlHttpClient();
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    // Sends `body` (POST sends it with its length, also when empty) and reads the answer to its end. A request
    // still waiting when the client is destroyed ends as failed on a later turn of the event loop; after that the
    // caller must not touch the client. A method, header name or value that could end a line early is refused
    // before anything is sent.
    QCoro::Task<Response> send(QByteArray method, QUrl url, Headers headers, QByteArray body, Delivery delivery,
                               Limits limits);

    // Requests sent and not yet answered.
    int requestsInFlight() const;
    // A PEM file of the authorities to trust instead of the system's (a test's own).
    void setCertificateAuthorities(QString pemFile);

private:
    struct Pool;

    std::shared_ptr<Pool> _pool;
};
