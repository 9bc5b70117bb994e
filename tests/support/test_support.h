#pragma once

// Helpers shared by the tests: spinning the event loop until something holds, running a task to its end,
// a clock the test moves by hand, and a raw HTTP/1.1 client on a real socket.

#include "model/instant.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTcpSocket>
#include <QTest>

#include <QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace testing {

// Runs the event loop until `done` holds or the limit runs out; true when it held.
inline bool spinUntil(const std::function<bool()>& done, int limitMs = 15000)
{
    QDeadlineTimer deadline(limitMs);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
    }
    return true;
}

// Lets the event loop run for a while (only where a test must show that nothing happens).
inline void spinFor(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
}

template<typename T>
struct TaskOutcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
};

template<typename T>
QCoro::Task<> collect(QCoro::Task<T> task, std::shared_ptr<TaskOutcome<T>> outcome)
{
    try {
        outcome->value.emplace(co_await std::move(task));
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

inline QCoro::Task<> collect(QCoro::Task<> task, std::shared_ptr<TaskOutcome<bool>> outcome)
{
    try {
        co_await std::move(task);
        outcome->value = true;
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

// Runs a task to its end on the event loop and returns its value or rethrows its error.
template<typename T>
T await(QCoro::Task<T> task, int limitMs = 30000)
{
    auto outcome = std::make_shared<TaskOutcome<T>>();
    collect(std::move(task), outcome);
    if (!spinUntil([&] { return outcome->done; }, limitMs)) {
        throw std::runtime_error("task did not finish in time");
    }
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
    return std::move(*outcome->value);
}

inline void await(QCoro::Task<> task, int limitMs = 30000)
{
    auto outcome = std::make_shared<TaskOutcome<bool>>();
    collect(std::move(task), outcome);
    if (!spinUntil([&] { return outcome->done; }, limitMs)) {
        throw std::runtime_error("task did not finish in time");
    }
    if (outcome->error) {
        std::rethrow_exception(outcome->error);
    }
}

// A clock that stands still until the test moves it.
struct ManualClock {
    models::Instant now = models::currentInstant();
    models::Clock clock()
    {
        return [this] { return now; };
    }
};

// The answers in `bytes`, each whole (interim 1xx heads skipped, a body as long as its Content-Length); what is
// not whole yet is left out.
inline std::vector<QByteArray> wholeAnswers(QByteArray bytes)
{
    std::vector<QByteArray> answers;
    for (;;) {
        const auto split = bytes.indexOf("\r\n\r\n");
        if (split < 0) {
            return answers;
        }
        const QByteArray head = bytes.left(split);
        if (head.startsWith("HTTP/1.1 1")) {
            bytes.remove(0, split + 4);
            continue;
        }
        qsizetype length = 0;
        for (const QByteArray& line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:")) {
                length = line.mid(15).trimmed().toLongLong();
            }
        }
        if (bytes.size() < split + 4 + length) {
            return answers;
        }
        answers.push_back(bytes.left(split + 4 + length));
        bytes.remove(0, split + 4 + length);
    }
}

// HTTP exchanges over a real socket: connect, send raw bytes, collect everything that comes back.
class RawHttpClient {
public:
    explicit RawHttpClient(quint16 port, const QHostAddress& address = QHostAddress(QHostAddress::LocalHost))
    {
        QObject::connect(&_socket, &QTcpSocket::readyRead, [this] { _received += _socket.readAll(); });
        QObject::connect(&_socket, &QTcpSocket::disconnected, [this] {
            if (_socket.isOpen()) {
                _received += _socket.readAll();
            }
            _closed = true;
        });
        QObject::connect(&_socket, &QTcpSocket::errorOccurred, [this] { _closed = true; });
        _socket.connectToHost(address, port);
    }
    bool connect(int limitMs = 10000)
    {
        return spinUntil([this] { return _socket.state() == QAbstractSocket::ConnectedState || _closed; }, limitMs) &&
               !_closed;
    }
    void send(const QByteArray& bytes) { _socket.write(bytes); }
    bool waitClosed(int limitMs = 15000)
    {
        return spinUntil([this] { return _closed; }, limitMs);
    }
    // Until `count` answers have come whole (the connection may stay open), or the server closed.
    bool waitAnswered(std::size_t count = 1, int limitMs = 15000)
    {
        return spinUntil([this, count] { return _closed || wholeAnswers(_received).size() >= count; }, limitMs);
    }
    bool closed() const { return _closed; }
    const QByteArray& received() const { return _received; }
    void abort() { _socket.abort(); }

    int status() const
    {
        if (!_received.startsWith("HTTP/1.1 ")) {
            return 0;
        }
        return _received.mid(9, 3).toInt();
    }
    QByteArray body() const
    {
        const auto split = _received.indexOf("\r\n\r\n");
        return split < 0 ? QByteArray() : _received.mid(split + 4);
    }
    QByteArray head() const { return _received.left(_received.indexOf("\r\n\r\n")); }

private:
    QTcpSocket _socket;
    QByteArray _received;
    bool _closed = false;
};

} // namespace testing
