// The console's Ctrl-C and Ctrl-Break, and its closing: Windows calls the handler on a thread of its own, which hands
// the request to the event loop's thread. (A closing console ends the process soon after the handler returns; the
// system then closes the endpoint's socket itself.)

#include "tools/bridge_harness/console.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <atomic>
#include <cstdio>

#include <fcntl.h>
#include <io.h>

#include <windows.h>

namespace {

std::function<void()> gStop;
std::atomic<bool> gRequested = false;

BOOL WINAPI onConsoleEvent(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        break;
    default:
        return FALSE; // log-off and shut-down: the default handling
    }
    if (!gRequested.exchange(true)) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [] { gStop(); }, Qt::QueuedConnection);
    }
    return TRUE;
}

} // namespace

bool onStopRequest(std::function<void()> stop)
{
    gStop = std::move(stop);
    return ::SetConsoleCtrlHandler(onConsoleEvent, TRUE) != 0;
}

void prepareStandardStreams()
{
    for (FILE* stream : {stdin, stdout, stderr}) {
        ::_setmode(::_fileno(stream), _O_BINARY);
    }
}
