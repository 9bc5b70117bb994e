#include "tests/support/system_calls.h"

#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testing::sys {
namespace {

rlimit gOriginal{};

} // namespace

qintptr connectLoopback(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(qintptr socket, const QByteArray& bytes)
{
    qsizetype sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(int(socket), bytes.constData() + sent, std::size_t(bytes.size() - sent), 0);
        if (n <= 0) {
            return false;
        }
        sent += n;
    }
    return true;
}

void setNonBlocking(qintptr socket)
{
    ::fcntl(int(socket), F_SETFL, O_NONBLOCK);
}

Received receive(qintptr socket, QByteArray& into)
{
    char buffer[512];
    const ssize_t n = ::recv(int(socket), buffer, sizeof buffer, 0);
    if (n > 0) {
        into.append(buffer, n);
        return Received::bytes;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return Received::nothingYet;
    }
    return Received::ended;
}

void closeSocket(qintptr socket)
{
    ::close(int(socket));
}

bool exhaustDescriptors()
{
    if (::getrlimit(RLIMIT_NOFILE, &gOriginal) != 0) {
        return false;
    }
    int lowestFree = 0;
    while (::fcntl(lowestFree, F_GETFD) != -1) {
        ++lowestFree;
    }
    rlimit tight = gOriginal;
    tight.rlim_cur = static_cast<rlim_t>(lowestFree);
    return ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
}

void restoreDescriptors()
{
    ::setrlimit(RLIMIT_NOFILE, &gOriginal);
}

bool runsUnderWine()
{
    return false;
}

} // namespace testing::sys
