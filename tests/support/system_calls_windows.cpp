#include "tests/support/system_calls.h"

#include <winsock2.h>

namespace testing::sys {
namespace {

SOCKET handleOf(qintptr socket)
{
    return static_cast<SOCKET>(socket);
}

// Winsock wants its start-up call before the first socket of the process; Qt's own may come later.
void ensureStarted()
{
    static const bool started = [] {
        WSADATA data;
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    Q_UNUSED(started);
}

} // namespace

qintptr connectLoopback(quint16 port)
{
    ensureStarted();
    const SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket == INVALID_SOCKET) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::closesocket(socket);
        return -1;
    }
    return static_cast<qintptr>(socket);
}

bool sendAll(qintptr socket, const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const int n = ::send(handleOf(socket), bytes.constData() + sent, int(bytes.size() - sent), 0);
        if (n <= 0) {
            return false;
        }
        sent += n;
    }
    return true;
}

void setNonBlocking(qintptr socket)
{
    u_long on = 1;
    ::ioctlsocket(handleOf(socket), FIONBIO, &on);
}

Received receive(qintptr socket, QByteArray& into)
{
    char buffer[512];
    const int n = ::recv(handleOf(socket), buffer, sizeof buffer, 0);
    if (n > 0) {
        into.append(buffer, n);
        return Received::bytes;
    }
    if (n == SOCKET_ERROR && ::WSAGetLastError() == WSAEWOULDBLOCK) {
        return Received::nothingYet;
    }
    return Received::ended;
}

void closeSocket(qintptr socket)
{
    ::closesocket(handleOf(socket));
}

bool exhaustDescriptors()
{
    return false;
}

void restoreDescriptors() {}

bool runsUnderWine()
{
    // Wine's ntdll exports its own version; Windows' has no such function.
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

} // namespace testing::sys
