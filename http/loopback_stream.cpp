#include "http/loopback_stream.h"

#include "http/socket_calls.h"

#include <algorithm>
#include <cstring>

namespace {

// Input held before reading pauses until the reader catches up.
constexpr std::size_t kInputHighWater = 64 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;

} // namespace

LoopbackStream::LoopbackStream(qintptr descriptor, QObject* parent)
    : QIODevice(parent)
    , _descriptor(descriptor)
{
    socketcalls::prepare(_descriptor);
    QIODevice::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

LoopbackStream::~LoopbackStream()
{
    _readNotifier.reset();
    _writeNotifier.reset();
    if (_descriptor >= 0) {
        socketcalls::close(_descriptor);
    }
}

qint64 LoopbackStream::bytesAvailable() const
{
    return static_cast<qint64>(_input.size() - _inputOffset);
}

bool LoopbackStream::hasUnreadInput() const
{
    if (bytesAvailable() > 0) {
        return true;
    }
    if (_descriptor < 0 || _endOfInput) {
        return false;
    }
    return socketcalls::hasInput(_descriptor);
}

qint64 LoopbackStream::bytesToWrite() const
{
    return static_cast<qint64>(_output.size());
}

LoopbackStream::Received LoopbackStream::_receive()
{
    if (_inputOffset == _input.size()) {
        _input.clear();
        _inputOffset = 0;
    }
    char buffer[kReadSize];
    std::size_t count = 0;
    const socketcalls::Outcome outcome = socketcalls::receive(_descriptor, buffer, sizeof buffer, count);
    if (outcome == socketcalls::Outcome::transferred) {
        _input.append(buffer, count);
        return Received::Bytes;
    }
    if (outcome == socketcalls::Outcome::wouldBlock) {
        return Received::Nothing;
    }
    // End of stream, or a broken connection: nothing more will come.
    _endOfInput = true;
    if (_readNotifier) {
        _readNotifier->setEnabled(false);
    }
    return Received::End;
}

void LoopbackStream::readNow()
{
    if (_descriptor >= 0 && !_endOfInput && _input.size() - _inputOffset < kInputHighWater) {
        _receive();
    }
}

void LoopbackStream::watchInput()
{
    if (_descriptor < 0 || _endOfInput || _readNotifier) {
        return;
    }
    _readNotifier = std::make_unique<QSocketNotifier>(_descriptor, QSocketNotifier::Read);
    connect(_readNotifier.get(), &QSocketNotifier::activated, this, [this] { _readSocket(); });
    if (_input.size() - _inputOffset >= kInputHighWater) {
        _readNotifier->setEnabled(false);
    }
}

void LoopbackStream::_readSocket()
{
    if (_descriptor < 0) {
        return;
    }
    switch (_receive()) {
    case Received::Bytes:
        if (_input.size() - _inputOffset >= kInputHighWater) {
            _readNotifier->setEnabled(false);
        }
        Q_EMIT readyRead();
        break;
    case Received::Nothing:
        break;
    case Received::End:
        Q_EMIT readChannelFinished();
        break;
    }
}

qint64 LoopbackStream::readData(char* data, qint64 maxSize)
{
    const std::size_t n = std::min(static_cast<std::size_t>(maxSize), _input.size() - _inputOffset);
    std::memcpy(data, _input.data() + _inputOffset, n);
    _inputOffset += n;
    if (_readNotifier && !_endOfInput && !_readNotifier->isEnabled() &&
        _input.size() - _inputOffset < kInputHighWater) {
        _readNotifier->setEnabled(true);
    }
    if (n == 0 && (_endOfInput || _descriptor < 0)) {
        return -1;
    }
    return static_cast<qint64>(n);
}

qint64 LoopbackStream::writeData(const char* data, qint64 size)
{
    if (_descriptor < 0) {
        return -1;
    }
    _output.append(data, static_cast<std::size_t>(size));
    if (!_sendPending()) {
        return -1;
    }
    return size;
}

// Sends what the socket takes now; asks to be told when it takes more. False when the connection broke.
bool LoopbackStream::_sendPending()
{
    while (!_output.empty()) {
        std::size_t count = 0;
        const socketcalls::Outcome outcome = socketcalls::send(_descriptor, _output.data(), _output.size(), count);
        if (outcome == socketcalls::Outcome::transferred) {
            _output.erase(0, count);
            continue;
        }
        if (outcome == socketcalls::Outcome::wouldBlock) {
            if (!_writeNotifier) {
                _writeNotifier = std::make_unique<QSocketNotifier>(_descriptor, QSocketNotifier::Write);
                connect(_writeNotifier.get(), &QSocketNotifier::activated, this, [this] { _writeSocket(); });
            }
            _writeNotifier->setEnabled(true);
            return true;
        }
        _output.clear();
        return false;
    }
    if (_writeNotifier) {
        _writeNotifier->setEnabled(false);
    }
    return true;
}

void LoopbackStream::_writeSocket()
{
    if (!_sendPending()) {
        abort();
        return;
    }
    if (_output.empty()) {
        Q_EMIT bytesWritten(0);
        _finishOutput();
    }
}

void LoopbackStream::_finishOutput()
{
    if (!_output.empty() || _descriptor < 0) {
        return;
    }
    if (_closeWhenWritten) {
        abort();
    } else if (_shutdownWhenWritten) {
        _shutdownWhenWritten = false;
        socketcalls::shutdownSending(_descriptor);
    }
}

void LoopbackStream::shutdownSending()
{
    _shutdownWhenWritten = true;
    _finishOutput();
}

void LoopbackStream::closeWhenWritten()
{
    _closeWhenWritten = true;
    _finishOutput();
}

void LoopbackStream::abort()
{
    if (_descriptor < 0) {
        return;
    }
    // abort() often runs inside a notifier's own signal: switch them off now, delete them later.
    for (auto* notifier : {&_readNotifier, &_writeNotifier}) {
        if (*notifier) {
            (*notifier)->setEnabled(false);
            notifier->release()->deleteLater();
        }
    }
    socketcalls::close(_descriptor);
    _descriptor = -1;
    _output.clear();
    QIODevice::close();
    Q_EMIT closed();
}
