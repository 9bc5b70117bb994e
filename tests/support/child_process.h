#pragma once

// A part of a test run in a copy of the test program, for what ends a process (an abort): the copy is started for
// the one test function, with PELTO_TEST_CHILD naming it, and runs `body` where the parent would.

#include <QCoreApplication>
#include <QProcess>

#include <cstdlib>
#include <functional>

namespace testing {

// In the parent: whether `body`, run in a copy of this program for the test function `function`, ended that copy
// abnormally (a crash, an abort, or any exit but 0). In the copy: runs `body` and ends with 0 if it returns.
inline bool endsTheProcess(const char* function, const std::function<void()>& body)
{
    if (qEnvironmentVariable("PELTO_TEST_CHILD") == QLatin1String(function)) {
        body();
        std::_Exit(0);
    }
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PELTO_TEST_CHILD"), QLatin1String(function));
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedOutputChannel);
    child.start(QCoreApplication::applicationFilePath(), {QLatin1String(function)});
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        return false;
    }
    return child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0;
}

} // namespace testing
