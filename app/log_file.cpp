/*
 * Hooks into Qt's message handling, appends messages to a size-bounded file and passes them on to
 * the handler that was there before. install opens the file and sets the hook, handle masks and
 * formats a message, write rotates the files when needed and appends the line, and uninstall takes
 * the hook out again. The open file is shared by all threads under one lock, which write and
 * rotate expect their caller to hold.
 */
#include "app/log_file.h"

#include "model/version.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSysInfo>

#include <memory>
#include <mutex>

namespace logfile {
namespace {

const QString kFileName = QStringLiteral("pelto_vududed.log");

// Qt may log from threads of its own (a credential-store job, the painting pool): one writer at a time. A message
// raised while a line is being written (a file operation's own warning) only goes on to standard error.
std::mutex gLock;
// The mutex is not recursive: without this flag, a message raised inside write would wait for a
// lock its own thread holds. The flag is per thread, so messages from other threads still reach
// the file.
thread_local bool tWriting = false;
QFile* gFile = nullptr;
QtMessageHandler gPrevious = nullptr;

const char* levelName(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "debug";
    case QtInfoMsg:
        return "info";
    case QtWarningMsg:
        return "warning";
    case QtCriticalMsg:
        return "critical";
    case QtFatalMsg:
        return "fatal";
    }
    return "?";
}

QString pathOf(const QString& folder, int generation)
{
    const QString base = QDir(folder).filePath(kFileName);
    return generation == 0 ? base : base + QLatin1Char('.') + QString::number(generation);
}

// Moves the current file to .1 (and .1 to .2 …) and opens a new one. Called with the lock held.
void rotate()
{
    const QString folder = QFileInfo(gFile->fileName()).absolutePath();
    gFile->close();
    // QFile::rename does not overwrite, so the oldest file goes first and the moves run from the
    // highest number down: with two kept files, .1 becomes .2, then the current file becomes .1.
    QFile::remove(pathOf(folder, kKeptFiles));
    for (int generation = kKeptFiles - 1; generation >= 0; --generation) {
        QFile::rename(pathOf(folder, generation), pathOf(folder, generation + 1));
    }
    gFile->setFileName(pathOf(folder, 0));
    gFile->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
}

void write(const QString& text)
{
    const QByteArray line = text.toUtf8() + '\n';
    // Checked before writing, so a line is not split between files: at 1048570 bytes, a 10-byte
    // line would pass 1048576 and goes into a new file, while a 6-byte line still fits.
    if (gFile->size() + line.size() > kMaxBytes) {
        rotate();
    }
    gFile->write(line);
    // Flushed line by line, so the last messages before a crash are not left in the program's
    // buffer.
    gFile->flush();
}

void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (!tWriting) {
        tWriting = true;
        const std::lock_guard<std::mutex> lock(gLock);
        if (gFile && gFile->isOpen()) {
            // One arg call fills in all four values, so a %1 inside the message text stays as it
            // is.
            write(QStringLiteral("%1 %2 %3: %4")
                      .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs),
                           QString::fromLatin1(levelName(type)),
                           QString::fromLatin1(context.category ? context.category : "default"), masked(message)));
        }
        tWriting = false;
    }
    if (gPrevious) {
        gPrevious(type, context, masked(message));
    }
}

} // namespace

QString masked(QString line)
{
    // A JSON web token (access tokens), a bearer header, and the values of parameters and fields that carry
    // codes, tokens, verifiers or secrets.
    static const QRegularExpression token(QStringLiteral("eyJ[A-Za-z0-9_-]{4,}\\.[A-Za-z0-9_-]{4,}\\.[A-Za-z0-9_-]*"));
    static const QRegularExpression bearer(QStringLiteral("(Bearer\\s+)\\S+"),
                                           QRegularExpression::CaseInsensitiveOption);
    // Group 1 keeps the name and separator, and the value ends at a delimiter: code=abc123&state=x
    // becomes code=[masked]&state=x.
    static const QRegularExpression field(
        QStringLiteral("((?:access_token|refresh_token|token|code|auth_code|code_verifier|verifier|password|"
                       "connector_secret|target_connector_secret|secret)\"?\\s*[=:]\\s*\"?)[^&\"\\s,}]+"),
        QRegularExpression::CaseInsensitiveOption);
    line.replace(token, QStringLiteral("[masked]"));
    line.replace(bearer, QStringLiteral("\\1[masked]"));
    line.replace(field, QStringLiteral("\\1[masked]"));
    return line;
}

QString defaultFolder()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation))
        .filePath(QStringLiteral("logs"));
}

bool install(const QString& folder)
{
    const std::lock_guard<std::mutex> lock(gLock);
    if (!QDir().mkpath(folder)) {
        return false;
    }
    // The new file is opened before the old one is closed: when this fails, an earlier log goes on
    // unchanged.
    auto file = std::make_unique<QFile>(pathOf(folder, 0));
    if (!file->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        return false;
    }
    if (gFile) {
        gFile->close();
        delete gFile;
    } else {
        // Hooked in on the first install only. A second time, the handler returned would be handle
        // itself, which would then call itself without end.
        gPrevious = qInstallMessageHandler(handle);
    }
    gFile = file.release();
    write(QStringLiteral("%1 ---- %2 %3 started on %4 (%5), pid %6")
              .arg(QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs), QStringLiteral("PELTO VARAREV"),
                   QString::fromLatin1(models::kConnectorVersion.data(),
                                       static_cast<qsizetype>(models::kConnectorVersion.size())),
                   QSysInfo::prettyProductName(), QSysInfo::currentCpuArchitecture())
              .arg(QCoreApplication::applicationPid()));
    return true;
}

QString currentPath()
{
    const std::lock_guard<std::mutex> lock(gLock);
    return gFile ? gFile->fileName() : QString();
}

void uninstall()
{
    const std::lock_guard<std::mutex> lock(gLock);
    if (!gFile) {
        return;
    }
    // The earlier handler is put back before the file closes, so new messages no longer come
    // through handle.
    qInstallMessageHandler(gPrevious);
    gPrevious = nullptr;
    gFile->close();
    delete gFile;
    gFile = nullptr;
}

} // namespace logfile
