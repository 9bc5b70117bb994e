#include "backend/client/curl_http_client.h"

#include "base/http_text.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <curl/curl.h>

#include <algorithm>
#include <coroutine>
#include <deque>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string_view view(const QByteArray& bytes)
{
    return {bytes.constData(), static_cast<std::size_t>(bytes.size())};
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
        text.remove_suffix(1);
    }
    return text;
}

// The reason phrase of a status line ("HTTP/1.1 404 Not Found" gives "Not Found").
QByteArray reasonOf(std::string_view statusLine)
{
    const auto code = statusLine.find(' ');
    if (code == std::string_view::npos) {
        return {};
    }
    const auto reason = statusLine.find(' ', code + 1);
    if (reason == std::string_view::npos) {
        return {};
    }
    const std::string_view text = trimmed(statusLine.substr(reason + 1));
    return {text.data(), static_cast<qsizetype>(text.size())};
}

void initialiseCurlOnce()
{
    // Not thread-safe in curl, and this is the only thread that uses it.
    static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    Q_UNUSED(initialised);
}

// Whether curl was built with a file of the system's authorities. With OpenSSL, curl keeps the authorities read
// from that file for the next connections, but not when a folder of them is set as well, as Debian's build
// sets /etc/ssl/certs: then every new TLS connection reads the authorities again, about 23 ms of CPU each here
// (against 1.9 ms with the file alone) — a handshake per request against a server that closes its connections.
// Both hold the same authorities where the system makes the file from the folder (update-ca-certificates);
// where curl knows no file, the folder stays.
bool hasAuthorityFile()
{
    static const bool known = [] {
        CURL* probe = curl_easy_init();
        char* file = nullptr;
        const bool found = probe && curl_easy_getinfo(probe, CURLINFO_CAINFO, &file) == CURLE_OK && file && *file;
        curl_easy_cleanup(probe);
        return found;
    }();
    return known;
}

// A socket notifier is never deleted while it may be delivering its own signal: it is switched off and goes on a
// later turn.
struct NotifierDeleter {
    void operator()(QSocketNotifier* notifier) const
    {
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
};
using Notifier = std::unique_ptr<QSocketNotifier, NotifierDeleter>;

// One request on its way: curl's handle, what it sends and what has come back.
struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    QByteArray url;
    QByteArray method;
    QByteArray body;
    CurlHttpClient::Response response;
    std::size_t headBytes = 0;
    bool bodyStarted = false;
    std::chrono::milliseconds silence{0};
    Clock::time_point lastActivity;
    // Why one of our callbacks or limits stopped the transfer (curl's own code then says only "write error").
    QString stoppedBecause;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    bool finished = false;
    std::coroutine_handle<> waiter;

    Transfer() = default;
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    ~Transfer() { release(); }

    void release()
    {
        if (easy) {
            curl_easy_cleanup(easy);
            easy = nullptr;
        }
        curl_slist_free_all(headerList);
        headerList = nullptr;
    }

    void fail(QString error)
    {
        response = {};
        response.failed = true;
        response.error = std::move(error);
    }
};

size_t onHeader(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer->lastActivity = Clock::now();
    transfer->headBytes += length;
    if (transfer->headBytes > CurlHttpClient::kHeadLimit) {
        transfer->stoppedBecause = QStringLiteral("The answer's head is too large.");
        return 0;
    }
    if (transfer->bodyStarted) {
        return length; // trailers: counted, not kept
    }
    const std::string_view line = trimmed(std::string_view(data, length));
    if (line.substr(0, 5) == "HTTP/") {
        // A new answer begins: an interim one (1xx), then the final one, whose fields are the ones kept.
        transfer->response.headers.clear();
        transfer->response.reason = reasonOf(line);
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trimmed(line.substr(colon + 1));
        transfer->response.headers.emplace_back(QByteArray(name.data(), qsizetype(name.size())),
                                                QByteArray(value.data(), qsizetype(value.size())));
    }
    return length;
}

size_t onBody(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    transfer->lastActivity = Clock::now();
    transfer->bodyStarted = true;
    if (static_cast<std::size_t>(transfer->response.body.size()) + length > CurlHttpClient::kBodyLimit) {
        transfer->stoppedBecause = QStringLiteral("The answer is too large.");
        return 0;
    }
    transfer->response.body.append(data, static_cast<qsizetype>(length));
    return length;
}

} // namespace

std::optional<QByteArray> CurlHttpClient::Response::header(std::string_view name) const
{
    for (const auto& [field, value] : headers) {
        if (equalsIgnoringCase(view(field), name)) {
            return value;
        }
    }
    return std::nullopt;
}

// The multi handle with its sockets, timers and transfers. Shared: every entry from the event loop holds it while
// it works, so that a waiter resumed from here may destroy the client without pulling the pool from under it.
struct CurlHttpClient::Pool : std::enable_shared_from_this<Pool> {
    struct Watch {
        Notifier read;
        Notifier write;
    };

    CURLM* multi = nullptr;
    std::map<curl_socket_t, Watch> sockets;
    std::map<CURL*, std::shared_ptr<Transfer>> transfers;
    // Finished transfers whose waiters are still to be resumed.
    std::deque<std::shared_ptr<Transfer>> finished;
    // curl's own deadlines.
    QTimer curlTimer;
    // Ours: the silence of each transfer, and the idle limit of kept connections while nothing is on its way.
    QTimer watchTimer;
    std::chrono::milliseconds idleLimit;
    QByteArray authorities;
    bool closed = false;

    explicit Pool(std::chrono::milliseconds idle)
        : idleLimit(idle)
    {
        curlTimer.setSingleShot(true);
        QObject::connect(&curlTimer, &QTimer::timeout, [this] { act(CURL_SOCKET_TIMEOUT, 0); });
        watchTimer.setSingleShot(true);
        QObject::connect(&watchTimer, &QTimer::timeout, [this] { watch(); });
    }

    ~Pool() { close(); }

    // curl and its TLS library are set up at the first request, not at the start: a program that makes none (the
    // sign-in screen waiting for its user) keeps the memory that takes (about 2.4 MiB here).
    void openMulti()
    {
        initialiseCurlOnce();
        multi = curl_multi_init();
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Pool::onSocket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Pool::onTimer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        // The program talks to one host; a few kept connections cover a publish beside a refresh.
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L);
    }

    static int onSocket(CURL*, curl_socket_t socket, int what, void* user, void*)
    {
        auto* pool = static_cast<Pool*>(user);
        if (what == CURL_POLL_REMOVE) {
            pool->sockets.erase(socket);
            return 0;
        }
        Watch& watch = pool->sockets[socket];
        const std::weak_ptr<Pool> weak = pool->weak_from_this();
        const auto notifier = [&](Notifier& slot, QSocketNotifier::Type type, int event, bool wanted) {
            if (!wanted) {
                if (slot) {
                    slot->setEnabled(false);
                }
                return;
            }
            if (!slot) {
                slot.reset(new QSocketNotifier(static_cast<qintptr>(socket), type));
                QObject::connect(slot.get(), &QSocketNotifier::activated, [weak, socket, event] {
                    if (const auto alive = weak.lock()) {
                        alive->act(socket, event);
                    }
                });
            }
            slot->setEnabled(true);
        };
        notifier(watch.read, QSocketNotifier::Read, CURL_CSELECT_IN, (what & CURL_POLL_IN) != 0);
        notifier(watch.write, QSocketNotifier::Write, CURL_CSELECT_OUT, (what & CURL_POLL_OUT) != 0);
        return 0;
    }

    static int onTimer(CURLM*, long milliseconds, void* user)
    {
        auto* pool = static_cast<Pool*>(user);
        if (milliseconds < 0) {
            pool->curlTimer.stop();
        } else {
            // Not from inside curl: the timer runs it on the next turn at the earliest.
            pool->curlTimer.start(std::chrono::milliseconds(milliseconds));
        }
        return 0;
    }

    void act(curl_socket_t socket, int events)
    {
        if (closed || !multi) {
            return;
        }
        const auto self = shared_from_this();
        int running = 0;
        curl_multi_socket_action(multi, socket, events, &running);
        collect();
        deliver();
    }

    // Takes the transfers curl has finished out of the multi handle.
    void collect()
    {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE) {
                complete(message->easy_handle, message->data.result);
            }
        }
    }

    void complete(CURL* easy, CURLcode result)
    {
        const auto found = transfers.find(easy);
        if (found == transfers.end()) {
            return;
        }
        std::shared_ptr<Transfer> transfer = found->second;
        transfers.erase(found);
        if (result == CURLE_OK) {
            long status = 0;
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
            transfer->response.status = static_cast<int>(status);
        } else if (!transfer->stoppedBecause.isEmpty()) {
            transfer->fail(transfer->stoppedBecause);
        } else if (result == CURLE_OPERATION_TIMEDOUT) {
            transfer->fail(kDeadlineText);
        } else {
            const char* detail = transfer->errorBuffer[0] != 0 ? transfer->errorBuffer : curl_easy_strerror(result);
            QString text = QString::fromUtf8(detail);
            // The system's own words ("Connection refused") say more to a person than curl's summary.
            long systemError = 0;
            curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &systemError);
            if (systemError != 0) {
                text += QStringLiteral(" (%1)").arg(qt_error_string(static_cast<int>(systemError)));
            }
            transfer->fail(text);
        }
        curl_multi_remove_handle(multi, easy);
        transfer->release();
        transfer->finished = true;
        finished.push_back(std::move(transfer));
        armWatch();
    }

    // Resumes the waiters of finished transfers, one at a time: a waiter may start requests or destroy the client.
    void deliver()
    {
        while (!closed && !finished.empty()) {
            const std::shared_ptr<Transfer> transfer = std::move(finished.front());
            finished.pop_front();
            if (const auto waiter = std::exchange(transfer->waiter, nullptr)) {
                waiter.resume();
            }
        }
    }

    // Ends transfers that stayed silent too long, and closes kept connections that sat idle too long.
    void watch()
    {
        if (closed) {
            return;
        }
        const auto self = shared_from_this();
        if (transfers.empty()) {
            // Nothing on its way since the idle limit: let the kept connections go (the next request opens anew).
            curl_multi_cleanup(std::exchange(multi, nullptr));
            sockets.clear();
            curlTimer.stop();
            return;
        }
        const Clock::time_point now = Clock::now();
        std::vector<CURL*> silent;
        for (const auto& [easy, transfer] : transfers) {
            if (now - transfer->lastActivity >= transfer->silence) {
                silent.push_back(easy);
            }
        }
        for (CURL* easy : silent) {
            const auto transfer = transfers.at(easy);
            transfer->stoppedBecause = kSilenceText;
            // Taken out unfinished: curl closes its connection, so nothing more of this answer is read.
            complete(easy, CURLE_ABORTED_BY_CALLBACK);
        }
        armWatch();
        deliver();
    }

    void armWatch()
    {
        if (closed) {
            return;
        }
        if (transfers.empty()) {
            watchTimer.start(idleLimit);
            return;
        }
        Clock::time_point next = Clock::time_point::max();
        for (const auto& [easy, transfer] : transfers) {
            next = std::min(next, transfer->lastActivity + transfer->silence);
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
        // A little late rather than early: a transfer heard from meanwhile is simply looked at again.
        watchTimer.start(std::max(wait, std::chrono::milliseconds(0)) + std::chrono::milliseconds(1));
    }

    void start(const std::shared_ptr<Transfer>& transfer)
    {
        transfer->lastActivity = Clock::now();
        transfers.emplace(transfer->easy, transfer);
        if (!multi) {
            openMulti();
        }
        curl_multi_add_handle(multi, transfer->easy);
        armWatch();
    }

    // Everything that is still on its way fails, and its waiter resumes on a later turn: whoever destroyed the
    // client may still be on the stack.
    void close()
    {
        if (closed) {
            return;
        }
        closed = true;
        curlTimer.stop();
        watchTimer.stop();
        std::vector<std::shared_ptr<Transfer>> waiting(finished.begin(), finished.end());
        finished.clear();
        for (auto& [easy, transfer] : transfers) {
            curl_multi_remove_handle(multi, easy);
            transfer->release();
            transfer->fail(kCancelledText);
            transfer->finished = true;
            waiting.push_back(transfer);
        }
        transfers.clear();
        if (multi) {
            curl_multi_cleanup(std::exchange(multi, nullptr));
        }
        sockets.clear();
        for (const std::shared_ptr<Transfer>& transfer : waiting) {
            QTimer::singleShot(0, [transfer] {
                if (const auto waiter = std::exchange(transfer->waiter, nullptr)) {
                    waiter.resume();
                }
            });
        }
    }
};

namespace {

struct TransferAwaiter {
    std::shared_ptr<Transfer> transfer;
    bool await_ready() const noexcept { return transfer->finished; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { transfer->waiter = waiter; }
    void await_resume() const noexcept {}
};

// Sets the request up on a new easy handle; a text when it cannot be sent as asked.
std::optional<QString> prepare(Transfer& transfer, const QUrl& url, const CurlHttpClient::Headers& headers,
                               CurlHttpClient::Delivery delivery, CurlHttpClient::Limits limits,
                               std::chrono::milliseconds idleLimit, const QByteArray& authorities)
{
    if (!isHttpToken(view(transfer.method))) {
        return QStringLiteral("The request's method is not valid.");
    }
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) {
        return QStringLiteral("Only http and https addresses can be requested.");
    }
    bool contentType = false;
    bool accept = false;
    for (const auto& [name, value] : headers) {
        if (!isHttpToken(view(name)) || !isHttpFieldValue(view(value))) {
            return QStringLiteral("The request's header fields are not valid.");
        }
        contentType = contentType || equalsIgnoringCase(view(name), "content-type");
        accept = accept || equalsIgnoringCase(view(name), "accept");
        // curl's form for a field with an empty value is "Name;".
        const QByteArray line = value.isEmpty() ? name + ';' : name + ": " + value;
        transfer.headerList = curl_slist_append(transfer.headerList, line.constData());
    }
    // What curl would add on its own: the request goes out as written.
    transfer.headerList = curl_slist_append(transfer.headerList, "Expect:");
    if (!accept) {
        transfer.headerList = curl_slist_append(transfer.headerList, "Accept:");
    }
    if (!contentType) {
        transfer.headerList = curl_slist_append(transfer.headerList, "Content-Type:");
    }

    initialiseCurlOnce();
    CURL* easy = curl_easy_init();
    transfer.easy = easy;
    transfer.silence = limits.silence;
    transfer.url = url.toString(QUrl::FullyEncoded).toUtf8();
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
    curl_easy_setopt(easy, CURLOPT_URL, transfer.url.constData());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // No proxy from the environment either: the program's requests go to the backend directly.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Schannel fails a certificate whose revocation list cannot be fetched; the other TLS stacks ignore this.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    if (!authorities.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, authorities.constData());
    }
    if (!authorities.isEmpty() || hasAuthorityFile()) {
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.silence.count()));
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.deadline.count()));
    // Whole seconds for curl; the idle timer closes kept connections on time.
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::max<std::int64_t>(
                         1, std::chrono::duration_cast<std::chrono::seconds>(idleLimit).count())));
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(CurlHttpClient::kBodyLimit));
    if (delivery == CurlHttpClient::Delivery::once) {
        // A connection of its own, which nothing else can have left in a state that makes curl send it again.
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headerList);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.errorBuffer);

    if (transfer.method == "GET" && transfer.body.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (transfer.method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        if (transfer.method != "POST") {
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, transfer.method.constData());
        }
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.body.constData());
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size()));
    }
    return std::nullopt;
}

} // namespace

CurlHttpClient::CurlHttpClient(std::chrono::milliseconds idleLimit)
    : _pool(std::make_shared<Pool>(idleLimit))
{
}

CurlHttpClient::~CurlHttpClient()
{
    _pool->close();
}

int CurlHttpClient::requestsInFlight() const
{
    return static_cast<int>(_pool->transfers.size() + _pool->finished.size());
}

void CurlHttpClient::setCertificateAuthorities(QString pemFile)
{
    _pool->authorities = pemFile.toLocal8Bit();
}

QCoro::Task<CurlHttpClient::Response> CurlHttpClient::send(QByteArray method, QUrl url, Headers headers,
                                                           QByteArray body, Delivery delivery, Limits limits)
{
    auto transfer = std::make_shared<Transfer>();
    transfer->method = std::move(method);
    transfer->body = std::move(body);
    if (const auto refused = prepare(*transfer, url, headers, delivery, limits, _pool->idleLimit, _pool->authorities)) {
        transfer->release();
        transfer->fail(*refused);
        co_return std::move(transfer->response);
    }
    _pool->start(transfer);
    // A named awaiter: g++ 12 destroys a temporary one in a co_await expression twice.
    TransferAwaiter answered{transfer};
    co_await answered;
    // From here on only the transfer: the client may be gone.
    co_return std::move(transfer->response);
}
