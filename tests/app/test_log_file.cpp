#include "app/log_file.h"
#include "base/log.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

class TestLogFile : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { logfile::uninstall(); }
    void linesCarryTimeLevelAndCategory();
    void theLogIsBoundedAndRotated();
    void secretsThatSlipThroughAreMasked_data();
    void secretsThatSlipThroughAreMasked();
    void aThrottleSaysOncePerInterval();
};

namespace {

QByteArray contents(const QString& path)
{
    // Read as text, as it is written: its lines end in CR LF on Windows.
    QFile file(path);
    return file.open(QIODevice::ReadOnly | QIODevice::Text) ? file.readAll() : QByteArray();
}

} // namespace

// Each start says what runs and since when; each message says when, how grave, and from which layer.
void TestLogFile::linesCarryTimeLevelAndCategory()
{
    QTemporaryDir folder;
    QVERIFY(logfile::install(folder.filePath(QStringLiteral("logs"))));
    qCWarning(bridgeLog) << "the endpoint could not listen";
    const QString path = logfile::currentPath();
    QCOMPARE(QFileInfo(path).fileName(), QStringLiteral("pelto_vududed.log"));
    const QList<QByteArray> lines = contents(path).split('\n');
    QVERIFY(lines.size() >= 2);
    QVERIFY2(lines[0].contains("---- PELTO VARAREV 0.1.0") && lines[0].contains("started"), lines[0].constData());
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z warning pelto\\.bridge: "
                                "the endpoint could not listen$"))
                 .match(QString::fromUtf8(lines[1]))
                 .hasMatch(),
             lines[1].constData());
}

// Past the limit the file moves aside and a new one begins; two older ones are kept, no more.
void TestLogFile::theLogIsBoundedAndRotated()
{
    QTemporaryDir folder;
    QVERIFY(logfile::install(folder.path()));
    const QByteArray filler(200, 'x');
    const int lines = int(4 * logfile::kMaxBytes / 256);
    for (int i = 0; i < lines; ++i) {
        qCInfo(appLog, "%d %s", i, filler.constData());
    }
    const QStringList files = QDir(folder.path()).entryList(QDir::Files, QDir::Name);
    QCOMPARE(files, (QStringList{"pelto_vududed.log", "pelto_vududed.log.1", "pelto_vududed.log.2"}));
    for (const QString& name : files) {
        QVERIFY(QFileInfo(folder.filePath(name)).size() <= logfile::kMaxBytes);
    }
    // The newest line is in the current file, the one before the last rotation in .1.
    QVERIFY(contents(folder.filePath(files[0])).contains(QByteArray::number(lines - 1) + " x"));
    QVERIFY(!contents(folder.filePath(files[1])).contains(QByteArray::number(lines - 1) + " x"));
}

void TestLogFile::secretsThatSlipThroughAreMasked_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("secret");
    QTest::newRow("an access token") << "answer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl end"
                                     << "eyJzdWIiOiIxMjM0In0";
    QTest::newRow("a bearer header") << "Authorization: Bearer sb_secret_abcdef123"
                                     << "sb_secret_abcdef123";
    QTest::newRow("a redirect's code") << "jp.pelto.vududed://login-callback/?pelto_flow=x&code=4b2a9c77"
                                       << "4b2a9c77";
    QTest::newRow("a refresh token in JSON") << R"({"refresh_token":"v1.r3fr35h","x":1})"
                                             << "v1.r3fr35h";
    QTest::newRow("a verifier field") << "code_verifier=Zm9vYmFyYmF6cXV4"
                                      << "Zm9vYmFyYmF6cXV4";
    QTest::newRow("a connector secret") << R"("target_connector_secret": "9f86d081884c7d65")"
                                        << "9f86d081884c7d65";
    QTest::newRow("a password parameter") << "password=hunter22&x=1"
                                          << "hunter22";
}

// A last guard: what the program's own rules keep out of the log is masked should it slip into a message.
void TestLogFile::secretsThatSlipThroughAreMasked()
{
    QFETCH(QString, line);
    QFETCH(QString, secret);
    QVERIFY(!logfile::masked(line).contains(secret));
    QVERIFY(logfile::masked(line).contains(QStringLiteral("[masked]")));
    QTemporaryDir folder;
    QVERIFY(logfile::install(folder.path()));
    qCWarning(backendLog).noquote() << line;
    QVERIFY(!contents(logfile::currentPath()).contains(secret.toUtf8()));
}

void TestLogFile::aThrottleSaysOncePerInterval()
{
    auto now = std::chrono::steady_clock::time_point();
    LogThrottle throttle(std::chrono::seconds(10), [&] { return now; });
    QCOMPARE(throttle.take(400), 1);
    now += std::chrono::seconds(9);
    QCOMPARE(throttle.take(400), 0);
    QCOMPARE(throttle.take(409), 1); // another kind has its own interval
    QCOMPARE(throttle.take(400), 0);
    now += std::chrono::seconds(1);
    QCOMPARE(throttle.take(400), 3); // the two counted meanwhile, and this one
    QCOMPARE(throttle.take(400), 0);
}

QTEST_GUILESS_MAIN(TestLogFile)
#include "test_log_file.moc"
