#pragma once

// A local development backend for one test executable: started in its own name, stopped at the end.
//
// The stack is Linux's (PostgreSQL and pelto_devbackend): a test built for Windows and run under Wine cannot start
// it or reach its database itself. There, PELTO_LINUX_SIDE names a folder that a helper on the Linux side watches
// (tests/windows/linux_side.py, started by scripts/windows/test): each command is a request file in it, and the
// helper answers with a file beside it. The commands and their answers are the same either way.

#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>

#include <map>

namespace testing {

class DevStack {
public:
    // `options` go to the server (for example a short token lifetime).
    explicit DevStack(const QStringList& options)
        : _name(QStringLiteral("test-%1-%2")
                    .arg(QCoreApplication::applicationPid())
                    .arg(QRandomGenerator::global()->bounded(100000)))
    {
        QStringList arguments{"start", "--name", _name, "--"};
        arguments += options;
        const auto [status, output] = script(arguments);
        if (status != 0) {
            qFatal("the development backend did not start: %s", output.constData());
        }
        for (const QByteArray& line : envFile().split('\n')) {
            const auto eq = line.indexOf('=');
            if (eq > 0) {
                _values[QString::fromUtf8(line.left(eq))] = QString::fromUtf8(line.mid(eq + 1));
            }
        }
    }
    ~DevStack() { script({"stop", "--name", _name}); }

    QString value(const QString& name) const { return _values.at(name); }
    QUrl url() const { return QUrl(value("PELTO_DEV_URL")); }
    QString key() const { return value("PELTO_DEV_PUBLISHABLE_KEY"); }
    QString demoEmail() const { return value("PELTO_DEV_EMAIL"); }
    QString demoPassword() const { return value("PELTO_DEV_PASSWORD"); }
    QString roomId() const { return value("PELTO_DEV_ROOM_ID"); }

    // Runs SQL as the stack's administrator and returns the text output (rows on lines, columns split by |).
    QString sql(const QString& statement) const
    {
        if (const auto relay = linuxSide()) {
            const QJsonObject reply = relay->ask({{"kind", "sql"}, {"stack", _name}, {"statement", statement}});
            return reply.value("output").toString().trimmed();
        }
        QProcess psql;
        psql.start("psql", {"-h", value("PELTO_DEV_PG_DIR"), "-p", value("PELTO_DEV_PG_PORT"), "-U", "postgres", "-d",
                            "pelto", "-qXAt", "-v", "ON_ERROR_STOP=1", "-c", statement});
        spinUntil([&] { return psql.state() == QProcess::NotRunning; });
        return QString::fromUtf8(psql.readAllStandardOutput()).trimmed();
    }

    // A confirmed account with a password, as the phone app would have made it.
    std::pair<QString, QString> seedAccount(bool confirmed = true) const
    {
        static int count = 0;
        const QString email =
            QStringLiteral("account-%1-%2@pelto.test").arg(QCoreApplication::applicationPid()).arg(++count);
        const QString password = QStringLiteral("secret-%1").arg(QRandomGenerator::global()->generate());
        sql(QStringLiteral("select pelto_dev.seed_account('%1', '%2')").arg(email, password));
        if (!confirmed) {
            sql(QStringLiteral("update auth.users set email_confirmed_at = null where email = '%1'").arg(email));
        }
        return {email, password};
    }

    QString newestCode(const QString& email) const
    {
        return sql(
            QStringLiteral("select code from auth.mailbox where recipient = '%1' order by id desc limit 1").arg(email));
    }

private:
    // The helper on the Linux side: one request file per command, answered by a file beside it.
    class LinuxSide {
    public:
        explicit LinuxSide(QString folder)
            : _folder(std::move(folder))
        {
        }

        QJsonObject ask(const QJsonObject& request) const
        {
            static int count = 0;
            const QString id = QStringLiteral("%1-%2").arg(QCoreApplication::applicationPid()).arg(++count);
            const QDir folder(_folder);
            // Written whole, then named: the helper never reads half a request.
            QFile pending(folder.filePath(id + QStringLiteral(".writing")));
            if (!pending.open(QIODevice::WriteOnly) ||
                pending.write(QJsonDocument(request).toJson(QJsonDocument::Compact)) < 0) {
                qFatal("cannot write a request for the Linux side in %s", qPrintable(_folder));
            }
            pending.close();
            if (!QFile::rename(pending.fileName(), folder.filePath(id + QStringLiteral(".request")))) {
                qFatal("cannot hand a request to the Linux side in %s", qPrintable(_folder));
            }
            const QString answer = folder.filePath(id + QStringLiteral(".answer"));
            // A stack starts within a minute even on a busy machine; the helper answers everything else at once.
            if (!spinUntil([&] { return QFile::exists(answer); }, 180000)) {
                qFatal("the Linux side did not answer in %s (is tests/windows/linux_side.py running?)",
                       qPrintable(_folder));
            }
            QFile file(answer);
            file.open(QIODevice::ReadOnly);
            const QJsonObject reply = QJsonDocument::fromJson(file.readAll()).object();
            file.close();
            file.remove();
            return reply;
        }

    private:
        QString _folder;
    };

    static std::optional<LinuxSide> linuxSide()
    {
        const QString folder = qEnvironmentVariable("PELTO_LINUX_SIDE");
        return folder.isEmpty() ? std::nullopt : std::optional<LinuxSide>(LinuxSide(folder));
    }

    std::pair<int, QByteArray> script(const QStringList& arguments) const
    {
        if (const auto relay = linuxSide()) {
            const QJsonObject reply =
                relay->ask({{"kind", "devbackend"}, {"arguments", QJsonArray::fromStringList(arguments)}});
            return {reply.value("status").toInt(-1), reply.value("output").toString().toUtf8()};
        }
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PELTO_DEVBACKEND_BIN", PELTO_DEVBACKEND_BIN);
        environment.insert("PELTO_BUILD_DIR", PELTO_BINARY_DIR);
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(PELTO_SOURCE_DIR "/scripts/devbackend", arguments);
        spinUntil([&] { return process.state() == QProcess::NotRunning; }, 120000);
        return {process.exitCode(), process.readAll()};
    }

    // The stack's settings (PELTO_DEV_*=value lines), as the start wrote them.
    QByteArray envFile() const
    {
        if (const auto relay = linuxSide()) {
            return relay->ask({{"kind", "env"}, {"stack", _name}}).value("output").toString().toUtf8();
        }
        QFile env(QStringLiteral(PELTO_BINARY_DIR "/devbackend/%1/env").arg(_name));
        env.open(QIODevice::ReadOnly);
        return env.readAll();
    }

    QString _name;
    std::map<QString, QString> _values;
};

} // namespace testing
