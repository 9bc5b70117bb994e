#include "http/socket_calls.h"

#include <winsock2.h>

namespace socketcalls {
namespace {

SOCKET handleOf(qintptr socket)
{
    return static_cast<SOCKET>(socket);
}

int chunk(std::size_t size)
{
    // Winsock counts in int.
    return static_cast<int>(size > 0x40000000 ? 0x40000000 : size);
}

// What a recv or send that returned `n` did: bytes moved, nothing until the socket is ready, or the end.
Outcome outcomeOf(int n, std::size_t& count)
{
    if (n > 0) {
        count = static_cast<std::size_t>(n);
        return Outcome::transferred;
    }
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        return Outcome::wouldBlock;
    }
    return Outcome::ended;
}

} // namespace

int defaultBacklog()
{
    return SOMAXCONN;
}

void prepare(qintptr socket)
{
    // Winsock has no per-call flag for it: the socket is switched once.
    u_long on = 1;
    ::ioctlsocket(handleOf(socket), FIONBIO, &on);
}

Outcome receive(qintptr socket, char* buffer, std::size_t size, std::size_t& count)
{
    return outcomeOf(::recv(handleOf(socket), buffer, chunk(size), 0), count);
}

bool hasInput(qintptr socket)
{
    char byte;
    return ::recv(handleOf(socket), &byte, 1, MSG_PEEK) > 0;
}

Outcome send(qintptr socket, const char* data, std::size_t size, std::size_t& count)
{
    return outcomeOf(::send(handleOf(socket), data, chunk(size), 0), count);
}

void shutdownSending(qintptr socket)
{
    ::shutdown(handleOf(socket), SD_SEND);
}

void close(qintptr socket)
{
    ::closesocket(handleOf(socket));
}

} // namespace socketcalls
