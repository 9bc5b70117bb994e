#pragma once

#include <QIODevice>
#include <QSocketNotifier>

#include <memory>
#include <string>

// One accepted TCP connection as a plain byte stream: reads what arrives into a small buffer, writes
// straight to the socket and buffers only what the socket cannot take yet. Much lighter than a
// QTcpSocket (no address lookups, no socket engine, no option calls), which matters at thousands of
// short connections a second, and at a game's frame rate beside the game.
//
// The socket is only watched for input while a reader asks for it (watchInput()). A request on the
// loopback is usually complete by the time it is accepted: readNow() takes it, the answer goes out and the
// stream closes without the event loop ever polling the descriptor. With GLib's loop, adding and removing a
// watched descriptor each wake the loop once more, which would be two extra turns of it per request. It speaks to the
// socket through the handful of calls in socket_calls.h, one file of them per kind of system.
class LoopbackStream : public QIODevice {
    Q_OBJECT

public:
    // Takes over a connected socket descriptor.
    explicit LoopbackStream(qintptr descriptor, QObject* parent = nullptr);
    ~LoopbackStream() override;

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;
    qint64 bytesToWrite() const override;

    // The peer may still send: the descriptor is open and no end of stream has arrived.
    bool isReadable() const { return _descriptor >= 0 && !_endOfInput; }
    // Bytes have arrived that neither this stream nor its reader has taken yet (looks into the socket).
    bool hasUnreadInput() const;

    // Takes what the socket holds now, without waiting; emits nothing. Notices the end of input too.
    void readNow();
    // From now on, announces arriving bytes with readyRead() and the end of input with
    // readChannelFinished(). Without it, nothing is read but by readNow().
    void watchInput();

    // Sends the end of our direction once everything written is out; reading goes on.
    void shutdownSending();
    // Closes once everything written is out; then emits closed().
    void closeWhenWritten();
    // Closes at once; pending output is dropped. Emits closed().
    void abort();
    void close() override { abort(); }

Q_SIGNALS:
    void closed();

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    void _readSocket();
    enum class Received { Bytes, Nothing, End };
    Received _receive();
    void _writeSocket();
    bool _sendPending();
    void _finishOutput();

    qintptr _descriptor;
    std::unique_ptr<QSocketNotifier> _readNotifier;
    std::unique_ptr<QSocketNotifier> _writeNotifier;
    std::string _input;
    std::size_t _inputOffset = 0;
    std::string _output;
    bool _endOfInput = false;
    bool _shutdownWhenWritten = false;
    bool _closeWhenWritten = false;
};
