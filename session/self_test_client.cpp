/*
 * Carries self-test packets over loopback HTTP: builds the JSON, connects a socket, writes a POST
 * and parses the answer as its bytes arrive. A post opens the connection first, then asks its
 * caller for the packet, and ends true only after a complete answer. Waiting for the connection
 * and for answer bytes goes through one helper that re-checks a condition on socket signals under
 * a time limit. The keep-alive flag links one post to the next: cleared at the start, set from a
 * whole answer, and read when a caller wants to reuse the connection.
 */
#include "session/self_test_client.h"

#include "base/async.h"
#include "model/adapters.h"
#include "model/instant.h"

#include <QHostAddress>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cmath>

using models::Json;
namespace beasthttp = boost::beast::http;

namespace {

// The abort closes the connection at once, while the object itself lives until the event loop
// deletes it.
void deleteLater(QTcpSocket* socket)
{
    if (socket) {
        socket->abort();
        socket->deleteLater();
    }
}

} // namespace

Json SelfTestConnection::packet(const models::PairingClaim& claim, std::int64_t sequence, double angle,
                                models::Instant capturedAt)
{
    Json position = Json::object();
    // At angle 0 the point is x 8, z 0 and moves towards positive z; the facing of about 1.57 has
    // cosine 0 and sine 1, the same direction.
    position["x"] = 8 * std::cos(angle);
    position["y"] = 0;
    position["z"] = 8 * std::sin(angle);
    Json packet = Json::object();
    packet["protocol_version"] = models::kProtocolVersion;
    packet["adapter_id"] = claim.adapterId();
    packet["game_slug"] = claim.gameSlug();
    packet["sequence"] = sequence;
    packet["position"] = std::move(position);
    // Not wrapped here: with the caller's angle below 6.28 it stays below about 7.85.
    packet["facing_radians"] = angle + 1.5707963267948966;
    packet["life_state"] = models::wireName(models::VududedorLifeState::alive);
    packet["link_state"] = models::wireName(models::VududedorLinkState::connected);
    packet["captured_at"] = models::formatUtc(capturedAt);
    return packet;
}

SelfTestConnection::SelfTestConnection(QUrl endpoint)
    : _endpoint(std::move(endpoint))
    , _socket(new QTcpSocket, &deleteLater)
{
}

SelfTestConnection::~SelfTestConnection() = default;

bool SelfTestConnection::isReusable() const
{
    // A kept connection the endpoint has closed meanwhile (its idle limit, a stop) is not taken again; one that
    // holds unread bytes is in no state for another request either.
    return _keepAlive && _socket->state() == QAbstractSocket::ConnectedState && _socket->bytesAvailable() == 0;
}

QCoro::Task<bool> SelfTestConnection::_until(std::function<bool()> ready, std::chrono::milliseconds limit)
{
    if (ready()) {
        co_return true;
    }
    auto done = std::make_shared<async::Completion<bool>>();
    // Local to the coroutine, so the three connections end with it and no later signal runs the
    // check.
    QObject watching;
    const auto check = [ready, done] {
        // Several signals can fire before the coroutine resumes; only the first that finds the
        // condition true completes the wait.
        if (!done->isDone() && ready()) {
            done->setValue(true);
        }
    };
    QTcpSocket* socket = _socket.get();
    QObject::connect(socket, &QIODevice::readyRead, &watching, check);
    QObject::connect(socket, &QAbstractSocket::stateChanged, &watching, check);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, &watching, check);
    done->expireAfter(limit);
    co_await *done;
    co_return done->isDone();
}

QCoro::Task<bool> SelfTestConnection::open()
{
    QTcpSocket* socket = _socket.get();
    // A kept connection is already connected, so it skips this and the wait below returns at once.
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->connectToHost(QHostAddress(QHostAddress::LocalHost), static_cast<quint16>(_endpoint.port()));
    }
    // A refused connection ends at once; only one still being made is waited for.
    auto connecting = _until(
        [socket] {
            return socket->state() != QAbstractSocket::HostLookupState &&
                   socket->state() != QAbstractSocket::ConnectingState;
        },
        std::chrono::milliseconds(kStepLimit));
    co_await std::move(connecting);
    // The wait also ends on a refusal, so the socket's state decides, not the wait's result.
    co_return socket->state() == QAbstractSocket::ConnectedState;
}

QCoro::Task<bool> SelfTestConnection::post(std::function<std::optional<Json>()> makePacket)
{
    // Cleared first, so a busy connection, or one whose post returned early, is not reusable.
    _keepAlive = false;
    auto opening = open();
    if (!co_await std::move(opening)) {
        co_return false;
    }
    const std::optional<Json> packet = makePacket();
    if (!packet) {
        co_return false;
    }
    QTcpSocket* socket = _socket.get();
    const QByteArray body = QByteArray::fromStdString(models::compactJson(*packet));
    socket->write(
        "POST " + _endpoint.path().toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(_endpoint.port()) +
        "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " + QByteArray::number(body.size()) +
        "\r\n\r\n" + body);
    // The answer is read to its end; its status does not matter.
    beasthttp::response_parser<beasthttp::string_body> answer;
    // Lets the parser go on into the body instead of stopping after the header.
    answer.eager(true);
    boost::system::error_code failure;
    const auto feed = [&] {
        while (socket->bytesAvailable() > 0 && !answer.is_done() && !failure) {
            const QByteArray bytes = socket->read(socket->bytesAvailable());
            std::size_t offset = 0;
            while (offset < std::size_t(bytes.size()) && !answer.is_done()) {
                boost::system::error_code error;
                offset += answer.put(boost::asio::buffer(bytes.constData() + offset, bytes.size() - offset), error);
                if (error == beasthttp::error::need_more) {
                    break;
                }
                if (error) {
                    failure = error;
                    return;
                }
            }
        }
    };
    for (;;) {
        feed();
        if (answer.is_done() || failure) {
            break;
        }
        // A lost connection also ends the wait, sparing the full limit. The limit starts anew each
        // time, so it bounds silence, not the whole answer.
        auto reading = _until(
            [socket] { return socket->bytesAvailable() > 0 || socket->state() != QAbstractSocket::ConnectedState; },
            std::chrono::milliseconds(kStepLimit));
        if (!co_await std::move(reading)) {
            break; // silent for too long
        }
        feed();
        // Checked after feeding, so an answer completed by the last bytes before a close still
        // counts. Without this exit the wait's condition would stay true on a closed socket and
        // the loop would spin.
        if (socket->bytesAvailable() == 0 && socket->state() != QAbstractSocket::ConnectedState && !answer.is_done()) {
            break; // closed before the answer's end
        }
    }
    if (!answer.is_done() || failure) {
        // Dropped so that a late answer cannot be taken for the next packet's.
        socket->abort();
        co_return false;
    }
    // In HTTP/1.1 this holds unless the answer says Connection: close.
    _keepAlive = answer.get().keep_alive();
    if (!_keepAlive) {
        socket->abort();
    }
    co_return true;
}
