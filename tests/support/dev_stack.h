#pragma once

// A local development backend for one test executable: started in its own name, stopped at the end.

#include "tests/support/test_support.h"

#include <QFile>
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
        QFile env(QStringLiteral(PELTO_BINARY_DIR "/devbackend/%1/env").arg(_name));
        env.open(QIODevice::ReadOnly);
        for (const QByteArray& line : env.readAll().split('\n')) {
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
    static std::pair<int, QByteArray> script(const QStringList& arguments)
    {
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

    QString _name;
    std::map<QString, QString> _values;
};

} // namespace testing
