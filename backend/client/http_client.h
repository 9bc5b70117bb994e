#pragma once

#include <QByteArray>
#include <QSslConfiguration>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

// HTTP/1.1 requests on the calling thread's event loop, over connections kept open between requests (plain
// TCP, or TLS checked against the system's certificate authorities and the host's name).
//
// Why not Qt's network access manager: it runs every request on a thread of its own, so each one crosses
// threads about six times, and it reads an answer's head one byte per system call. The program publishes five
// times a second beside a running game, and on a player's machine that cost was most of a publish.
//
// One request at a time per connection; a request that finds no idle connection to its host opens one. A kept
// connection that the server closed while it sat idle is noticed on reuse: a request that got not a byte of
// answer on a reused connection is sent once more on a new one (what browsers do). No redirects are
// followed, no content coding is asked for, nothing is cached, no cookies are kept.
class HttpClient {
public:
    using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

    struct Response {
        // No answer: the connection could not be made, broke, stayed silent too long, the answer could not be
        // read, or the client went away. `error` says which, for people.
        bool failed = false;
        QString error;
        int status = 0;
        QByteArray reason;
        Headers headers;
        QByteArray body;

        // The first field of that name, compared without case.
        std::optional<QByteArray> header(std::string_view name) const;
    };

    // Idle connections are closed after `idleLimit` (servers close theirs after a while too).
    explicit HttpClient(std::chrono::milliseconds idleLimit = std::chrono::seconds(30));
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends `body` (with its length when there is one, or for POST, PUT and PATCH) and reads the answer to its
    // end. `timeout` limits each silence: connecting, and waiting for more of the answer. A request still
    // waiting when the client is destroyed ends as failed, on a later turn of the event loop; after that the
    // caller must not touch the client. Header values with line breaks are refused before anything is sent.
    QCoro::Task<Response> send(QByteArray method, QUrl url, Headers headers, QByteArray body,
                               std::chrono::milliseconds timeout);

    // Requests sent and not yet answered.
    int requestsInFlight() const;
    // Connections open and waiting for the next request.
    int idleConnections() const;
    // The TLS settings of new connections (the authorities to trust, for a test's own server).
    void setSslConfiguration(const QSslConfiguration& configuration);

private:
    class Connection;
    struct Pool;

    std::shared_ptr<Pool> _pool;
};
