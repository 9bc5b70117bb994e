// What the host does on Linux and macOS: the opener through xdg-open, the socket in a private folder, the real
// program as one instance.

#include "host/desktop_url_opener.h"
#include "host/instance/single_instance.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// The environment of a test, set for its duration and put back afterwards.
class ScopedEnvironment {
public:
    void set(const char* name, const QByteArray& value)
    {
        _saved.emplace_back(name, qgetenv(name), qEnvironmentVariableIsSet(name));
        value.isNull() ? qunsetenv(name) : qputenv(name, value);
    }
    ~ScopedEnvironment()
    {
        for (auto it = _saved.rbegin(); it != _saved.rend(); ++it) {
            std::get<2>(*it) ? qputenv(std::get<0>(*it), std::get<1>(*it)) : qunsetenv(std::get<0>(*it));
        }
    }

private:
    std::vector<std::tuple<const char*, QByteArray, bool>> _saved;
};

mode_t modeOf(const QString& path)
{
    struct stat info {};
    ::lstat(QFile::encodeName(path).constData(), &info);
    return info.st_mode & 07777;
}

} // namespace

class TestHostPosix : public QObject {
    Q_OBJECT

private slots:
    void theOpenersAnswerCounts_data();
    void theOpenersAnswerCounts();
    void aStaleSocketIsReplaced();
    void theProgramIsSingleInstance();
    void aPrivateFolderForTheSocket_data();
    void aPrivateFolderForTheSocket();
    void withoutARuntimeFolderTheProgramIsStillSingle();
    void withoutAPrivateFolderTheProgramStartsAndSays();
};

void TestHostPosix::theOpenersAnswerCounts_data()
{
    QTest::addColumn<QByteArray>("opener"); // the fake xdg-open's body; empty: none on the path
    QTest::addColumn<bool>("opened");
    QTest::newRow("a browser took the address") << QByteArray("echo \"$1\" > \"$0.seen\"; exit 0") << true;
    // What xdg-open does on a computer without a browser.
    QTest::newRow("no browser") << QByteArray("echo 'xdg-open: no method available' >&2; exit 3") << false;
    QTest::newRow("the opener crashed") << QByteArray("kill -SEGV $$") << false;
    // A browser run in the opener's foreground keeps it running: found, and not waited for.
    QTest::newRow("the browser runs in the opener's foreground")
        << QByteArray("echo \"$1\" > \"$0.seen\"; /bin/sleep 30") << true;
    QTest::newRow("no xdg-open and no $BROWSER") << QByteArray() << false;
}

// The screen is told "opened" only when a browser took the address: the opener's exit status counts, and the
// address reaches it as one argument.
void TestHostPosix::theOpenersAnswerCounts()
{
    QFETCH(QByteArray, opener);
    QFETCH(bool, opened);
    QTemporaryDir bin;
    ScopedEnvironment environment;
    environment.set("PATH", bin.path().toLocal8Bit());
    environment.set("BROWSER", QByteArray());
    const QString script = bin.filePath(QStringLiteral("xdg-open"));
    if (!opener.isEmpty()) {
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("#!/bin/sh\n" + opener + "\n");
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    const QUrl url(QStringLiteral("https://accounts.example/authorize?x=1&y=two words"));
    DesktopUrlOpener desktop;
    QCOMPARE(testing::await(desktop.open(url)), opened);
    if (opened) {
        QFile seen(script + QStringLiteral(".seen"));
        QVERIFY(testing::spinUntil([&] { return seen.exists() && seen.size() > 0; }));
        QVERIFY(seen.open(QIODevice::ReadOnly));
        QCOMPARE(seen.readAll().trimmed(), url.toString(QUrl::FullyEncoded).toUtf8());
    }
}

// A socket left behind by a crashed instance does not keep the next one from listening.
void TestHostPosix::aStaleSocketIsReplaced()
{
    QTemporaryDir folder;
    const QString name = folder.filePath(QStringLiteral("instance"));
    {
        QFile stale(name);
        QVERIFY(stale.open(QIODevice::WriteOnly));
    }
    SingleInstance next(name);
    auto forwarding = next.forwardToRunning(std::nullopt);
    QVERIFY(forwarding.isReady());
    QVERIFY(!testing::await(std::move(forwarding)));
    QVERIFY(next.listen());
    SingleInstance second(name);
    QVERIFY(testing::await(second.forwardToRunning(std::nullopt)));
}

// The real program: a second start with an address hands it over and ends at once with 0; the first goes on.
void TestHostPosix::theProgramIsSingleInstance()
{
    QTemporaryDir runtime;
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_RUNTIME_DIR", runtime.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess first;
    first.setProcessEnvironment(environment);
    first.start(PELTO_VUDUDED, {});
    QVERIFY(testing::spinUntil([&] { return QFile::exists(runtime.filePath("jp.pelto.vududed")); }));
    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(PELTO_VUDUDED, {"jp.pelto.vududed://login-callback/?code=abc"});
    QVERIFY(testing::spinUntil([&] { return second.state() == QProcess::NotRunning; }));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.state(), QProcess::Running);
    first.terminate();
    QVERIFY(testing::spinUntil([&] { return first.state() == QProcess::NotRunning; }));
}

void TestHostPosix::aPrivateFolderForTheSocket_data()
{
    QTest::addColumn<QString>("runtime"); // "private", "open", "link", "none"
    QTest::addColumn<QString>("own");     // the program's own folder beforehand: "none", "private", "open", "other"
    QTest::addColumn<QString>("chosen");  // "runtime", "own", "none"

    QTest::newRow("the runtime folder, when it is private") << "private"
                                                            << "none"
                                                            << "runtime";
    QTest::newRow("no runtime folder: one of the program's own") << "none"
                                                                 << "none"
                                                                 << "own";
    QTest::newRow("a runtime folder others may enter is passed over") << "open"
                                                                      << "none"
                                                                      << "own";
    QTest::newRow("a runtime folder that is a link is passed over") << "link"
                                                                    << "none"
                                                                    << "own";
    QTest::newRow("the program's own folder from before") << "none"
                                                          << "private"
                                                          << "own";
    QTest::newRow("an own folder others may enter is refused") << "none"
                                                               << "open"
                                                               << "none";
    QTest::newRow("an own folder of another user is refused") << "none"
                                                              << "other"
                                                              << "none";
}

// The socket's folder is one no other user may enter or have made: the runtime folder when it is private,
// else a folder of the program's own made for this user only, else none at all.
void TestHostPosix::aPrivateFolderForTheSocket()
{
    QFETCH(QString, runtime);
    QFETCH(QString, own);
    QFETCH(QString, chosen);
    if (own == "other" && ::geteuid() != 0) {
        QSKIP("making a folder of another user takes root");
    }
    QTemporaryDir scratch;
    const QString runtimePath = scratch.filePath("run");
    const QString tmp = scratch.filePath("tmp");
    QVERIFY(QDir().mkpath(runtimePath) && QDir().mkpath(tmp));
    ::chmod(QFile::encodeName(runtimePath).constData(), runtime == "open" ? 0755 : 0700);
    ScopedEnvironment environment;
    environment.set("TMPDIR", QFile::encodeName(tmp));
    if (runtime == "none") {
        environment.set("XDG_RUNTIME_DIR", QByteArray());
    } else if (runtime == "link") {
        QVERIFY(QFile::link(runtimePath, scratch.filePath("link")));
        environment.set("XDG_RUNTIME_DIR", QFile::encodeName(scratch.filePath("link")));
    } else {
        environment.set("XDG_RUNTIME_DIR", QFile::encodeName(runtimePath));
    }
    const QString ownPath = tmp + QStringLiteral("/jp.pelto.vududed-%1").arg(::geteuid());
    if (own != "none") {
        QVERIFY(QDir().mkpath(ownPath));
        ::chmod(QFile::encodeName(ownPath).constData(), own == "open" ? 0777 : 0700);
        if (own == "other") {
            QCOMPARE(::chown(QFile::encodeName(ownPath).constData(), 65534, 65534), 0);
        }
    }

    const auto folder = SingleInstance::socketFolder();
    if (chosen == "none") {
        QVERIFY(!folder);
        QVERIFY(SingleInstance::defaultSocketName().isEmpty());
        QVERIFY(!SingleInstance(SingleInstance::defaultSocketName()).listen());
        return;
    }
    QCOMPARE(folder.value_or(QString()), chosen == "runtime" ? runtimePath : ownPath);
    QCOMPARE(modeOf(*folder), mode_t(0700));
    SingleInstance instance(SingleInstance::defaultSocketName());
    QVERIFY(instance.listen());
}

// Without a runtime folder the program still runs as one instance: the socket goes to its own private
// folder, and a second start hands its address over.
void TestHostPosix::withoutARuntimeFolderTheProgramIsStillSingle()
{
    QTemporaryDir tmp;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("XDG_RUNTIME_DIR");
    environment.insert("TMPDIR", tmp.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    const QString socket = tmp.filePath(QStringLiteral("jp.pelto.vududed-%1/jp.pelto.vududed").arg(::geteuid()));
    QProcess first;
    first.setProcessEnvironment(environment);
    first.start(PELTO_VUDUDED, {});
    QVERIFY(testing::spinUntil([&] { return QFile::exists(socket); }));
    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(PELTO_VUDUDED, {"jp.pelto.vududed://login-callback/?code=abc"});
    QVERIFY(testing::spinUntil([&] { return second.state() == QProcess::NotRunning; }));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.state(), QProcess::Running);
    first.terminate();
    QVERIFY(testing::spinUntil([&] { return first.state() == QProcess::NotRunning; }));
}

// Where no private folder can be had, the program starts anyway and says so in one line.
void TestHostPosix::withoutAPrivateFolderTheProgramStartsAndSays()
{
    QTemporaryDir tmp;
    const QString own = tmp.filePath(QStringLiteral("jp.pelto.vududed-%1").arg(::geteuid()));
    QVERIFY(QDir().mkpath(own));
    ::chmod(QFile::encodeName(own).constData(), 0777);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("XDG_RUNTIME_DIR");
    environment.insert("TMPDIR", tmp.path());
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess program;
    program.setProcessEnvironment(environment);
    program.setReadChannel(QProcess::StandardError);
    QByteArray said;
    connect(&program, &QProcess::readyReadStandardError, &program, [&] { said += program.readAllStandardError(); });
    program.start(PELTO_VUDUDED, {});
    QVERIFY(testing::spinUntil([&] { return said.contains("sign-in redirects"); }));
    QCOMPARE(program.state(), QProcess::Running);
    // One line of the program's own (Qt may add a warning of its own about the runtime folder).
    const auto lines = said.split('\n');
    QCOMPARE(std::count_if(lines.begin(), lines.end(),
                           [](const QByteArray& line) { return line.startsWith("pelto_vududed: "); }),
             1);
    QCOMPARE(said.count("sign-in redirects"), 1);
    QVERIFY(QDir(own).isEmpty()); // nothing was put into the open folder
    program.terminate();
    QVERIFY(testing::spinUntil([&] { return program.state() == QProcess::NotRunning; }));
}

int runTestHostOnThisSystem(int argc, char** argv)
{
    TestHostPosix test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_host_posix.moc"
