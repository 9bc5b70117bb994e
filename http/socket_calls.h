#pragma once

// The few calls the loopback stream makes on an accepted socket, in the one form both systems' files give it:
// POSIX sockets on Linux and macOS (socket_calls_posix.cpp), Winsock on Windows (socket_calls_windows.cpp).
// Every call is non-blocking.

#include <QtGlobal>

#include <cstddef>

namespace socketcalls {

// What a receive or send found.
enum class Outcome { transferred, wouldBlock, ended };

// The system's default length of a listening socket's queue of connections not yet accepted.
int defaultBacklog();
// Makes an accepted socket ready for the calls below (non-blocking, no signal on a broken pipe).
void prepare(qintptr socket);
// Reads what is there, at most `size` bytes: `transferred` with the count, `wouldBlock` when nothing has come,
// `ended` at the end of the stream or a broken connection.
Outcome receive(qintptr socket, char* buffer, std::size_t size, std::size_t& count);
// Whether at least one byte waits to be read (nothing is taken).
bool hasInput(qintptr socket);
// Sends what the socket takes now: `transferred` with the count, `wouldBlock` when it takes nothing now,
// `ended` when the connection broke.
Outcome send(qintptr socket, const char* data, std::size_t size, std::size_t& count);
// Sends the end of our direction.
void shutdownSending(qintptr socket);
void close(qintptr socket);

} // namespace socketcalls
