#pragma once

// The few things some tests ask of the operating system below Qt, in one form for every system: a TCP client made
// with the system's own blocking calls (so that it connects and sends before any event loop runs), running out
// of file descriptors, and whether the tests run under Wine. One file per kind of system: system_calls_posix.cpp,
// system_calls_windows.cpp.

#include <QByteArray>
#include <QtGlobal>

namespace testing::sys {

// A connection to 127.0.0.1:`port`, connected when this returns; -1 when it could not be made.
qintptr connectLoopback(quint16 port);
// Sends all of `bytes` (blocking); false when the connection broke.
bool sendAll(qintptr socket, const QByteArray& bytes);
// From now on every receive returns at once.
void setNonBlocking(qintptr socket);
enum class Received { bytes, nothingYet, ended };
// Appends what has arrived to `into`.
Received receive(qintptr socket, QByteArray& into);
void closeSocket(qintptr socket);

// Leaves the process no free file descriptor until restoreDescriptors(). False where the system has no such limit
// (Windows): the test has nothing to run out of there.
bool exhaustDescriptors();
void restoreDescriptors();

// Whether this Windows program runs under Wine rather than on Windows (false on every other system): a few of
// Windows' services are not Wine's to give, and a test of them says so instead of failing on Wine's account.
bool runsUnderWine();

} // namespace testing::sys
