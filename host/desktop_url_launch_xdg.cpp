// Opening an address on a freedesktop system: through xdg-open, whose exit status says whether a browser took
// it. (Qt's own way starts xdg-open and reports success whether or not a browser came.)

#include "base/log.h"
#include "host/desktop_url_opener.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>

#include <QCoroProcess>

QCoro::Task<bool> DesktopUrlOpener::_launch(QUrl url)
{
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty()) {
        // No xdg-utils: Qt then tries $BROWSER, which is all that is left.
        qCInfo(hostLog) << "no xdg-open; asking Qt to open the browser";
        co_return QDesktopServices::openUrl(url);
    }
    // Owned by the application: a process that is still running after the wait (the browser in its foreground)
    // must not be killed when this task ends. The address is an argument of its own, never a shell's text.
    auto* process = new QProcess(QCoreApplication::instance());
    process->setProgram(opener);
    process->setArguments({url.toString(QUrl::FullyEncoded)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    auto starting = qCoro(process).start(QIODevice::ReadWrite, std::chrono::milliseconds(kOpenerWait));
    if (!co_await std::move(starting)) {
        qCWarning(hostLog) << "xdg-open did not start";
        process->deleteLater();
        co_return false;
    }
    auto finishing = qCoro(process).waitForFinished(std::chrono::milliseconds(kOpenerWait));
    co_await std::move(finishing);
    if (process->state() != QProcess::NotRunning) {
        // Still running: it found a browser and waits for it. It goes when it ends.
        QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
        co_return true;
    }
    process->deleteLater();
    if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) {
        qCWarning(hostLog) << "xdg-open could not open the browser, exit code" << process->exitCode();
        co_return false;
    }
    co_return true;
}
