#include "http/socket_calls.h"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace socketcalls {
namespace {

// Non-blocking by the flags of each call, whatever mode the accepted descriptor is in (no extra system call
// per connection to switch it).
#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_DONTWAIT | MSG_NOSIGNAL;
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif

int descriptorOf(qintptr socket)
{
    return static_cast<int>(socket);
}

} // namespace

int defaultBacklog()
{
    return SOMAXCONN;
}

void prepare(qintptr socket)
{
#ifdef SO_NOSIGPIPE
    const int on = 1;
    ::setsockopt(descriptorOf(socket), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#else
    Q_UNUSED(socket);
#endif
}

Outcome receive(qintptr socket, char* buffer, std::size_t size, std::size_t& count)
{
    ssize_t n;
    do {
        n = ::recv(descriptorOf(socket), buffer, size, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        count = static_cast<std::size_t>(n);
        return Outcome::transferred;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Outcome::wouldBlock;
    }
    return Outcome::ended;
}

bool hasInput(qintptr socket)
{
    char byte;
    return ::recv(descriptorOf(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

Outcome send(qintptr socket, const char* data, std::size_t size, std::size_t& count)
{
    for (;;) {
        const ssize_t n = ::send(descriptorOf(socket), data, size, kSendFlags);
        if (n > 0) {
            count = static_cast<std::size_t>(n);
            return Outcome::transferred;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return Outcome::wouldBlock;
        }
        return Outcome::ended;
    }
}

void shutdownSending(qintptr socket)
{
    ::shutdown(descriptorOf(socket), SHUT_WR);
}

void close(qintptr socket)
{
    ::close(descriptorOf(socket));
}

} // namespace socketcalls
