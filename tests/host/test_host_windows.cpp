// What the host does on Windows: the named pipe of the user's own, the sign-in scheme in the user's registry, and
// the real program as one instance, also when the system's shell hands it a redirect through the scheme.

#include "host/instance/single_instance.h"
#include "host/instance/url_scheme.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

namespace {

// A tree of the user's registry for one test, removed afterwards.
class ScratchClasses {
public:
    ScratchClasses()
        : _key(QStringLiteral("Software\\PeltoVararevTest-%1\\Classes").arg(QCoreApplication::applicationPid()))
    {
    }
    ~ScratchClasses() { ::RegDeleteTreeW(HKEY_CURRENT_USER, _root().toStdWString().c_str()); }
    const QString& key() const { return _key; }

    // One text value under the scheme's key (`path` below it, empty for the key itself).
    std::optional<QString> value(const QString& path, const QString& name = {}) const
    {
        const std::wstring key =
            (_key + QStringLiteral("\\jp.pelto.vududed") + (path.isEmpty() ? QString() : QLatin1Char('\\') + path))
                .toStdWString();
        const std::wstring valueName = name.toStdWString();
        wchar_t buffer[1024];
        DWORD size = sizeof buffer;
        if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name.isEmpty() ? nullptr : valueName.c_str(), RRF_RT_REG_SZ,
                           nullptr, buffer, &size) != ERROR_SUCCESS) {
            return std::nullopt;
        }
        return QString::fromWCharArray(buffer);
    }
    void setCommand(const QString& command) const
    {
        const std::wstring key = (_key + QStringLiteral("\\jp.pelto.vududed\\shell\\open\\command")).toStdWString();
        const std::wstring text = command.toStdWString();
        ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), nullptr, REG_SZ, text.c_str(),
                          DWORD((text.size() + 1) * sizeof(wchar_t)));
    }

private:
    QString _root() const { return _key.section(QLatin1Char('\\'), 0, 1); }
    QString _key;
};

QString program()
{
    return QFileInfo(QStringLiteral(PELTO_VUDUDED)).absoluteFilePath();
}

// The program's log: in the user's local application data, where logfile::defaultFolder() puts it.
QString programLog()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/pelto_vududed/logs/pelto_vududed.log");
}

QByteArray readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Whether a program listens on the user's pipe now.
// Wine's ntdll names its version; Windows' has no such export.
bool runsUnderWine()
{
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
}

bool somebodyListens()
{
    QLocalSocket probe;
    probe.connectToServer(SingleInstance::defaultSocketName());
    const bool connected = probe.waitForConnected(500);
    probe.abort();
    return connected;
}

} // namespace

class TestHostWindows : public QObject {
    Q_OBJECT

private slots:
    void thePipeIsNamedForThisUserAndSession();
    void theSchemeStartsTheCopyStartedLast_data();
    void theSchemeStartsTheCopyStartedLast();
    void theProgramIsSingleInstance();
};

// No other user's program can be reached by the name, nor listen under it with this user's blessing: the name holds
// this user's security identifier and the logon session.
void TestHostWindows::thePipeIsNamedForThisUserAndSession()
{
    const QString user = SingleInstance::currentUser();
    QVERIFY2(user.startsWith(QStringLiteral("S-1-")), qPrintable(user));
    DWORD session = 0;
    QVERIFY(::ProcessIdToSessionId(::GetCurrentProcessId(), &session));
    QCOMPARE(SingleInstance::defaultSocketName(), QStringLiteral("jp.pelto.vududed-%1-%2").arg(user).arg(session));
    QVERIFY(!SingleInstance::socketFolder());
    SingleInstance instance(SingleInstance::defaultSocketName() + QStringLiteral("-test"));
    QVERIFY(instance.listen());
}

void TestHostWindows::theSchemeStartsTheCopyStartedLast_data()
{
    QTest::addColumn<QString>("before"); // the scheme's command beforehand: empty for none
    QTest::addColumn<bool>("urlProtocol");
    QTest::addColumn<int>("outcome");

    const QString ours = QStringLiteral("\"%1\" \"%2\"").arg(QDir::toNativeSeparators(program()), QStringLiteral("%1"));
    QTest::newRow("not registered") << QString() << false << int(urlscheme::Outcome::registered);
    QTest::newRow("this copy") << ours << true << int(urlscheme::Outcome::unchanged);
    QTest::newRow("this copy, its letters in another case")
        << ours.toUpper() << true << int(urlscheme::Outcome::unchanged);
    QTest::newRow("this copy, but not marked as a scheme") << ours << false << int(urlscheme::Outcome::registered);
    QTest::newRow("another copy") << QStringLiteral("\"C:\\Old\\pelto_vududed.exe\" \"%1\"") << true
                                  << int(urlscheme::Outcome::registered);
    QTest::newRow("a copy that was deleted")
        << QStringLiteral("\"C:\\Users\\Nobody\\Downloads\\gone\\pelto_vududed.exe\" \"%1\"") << true
        << int(urlscheme::Outcome::registered);
}

// The scheme starts the copy the user started last, with the redirect as its one argument; its keys are this user's
// alone, and they say what they are (a scheme, with the program's icon).
void TestHostWindows::theSchemeStartsTheCopyStartedLast()
{
    QFETCH(QString, before);
    QFETCH(bool, urlProtocol);
    QFETCH(int, outcome);
    ScratchClasses classes;
    if (!before.isEmpty()) {
        classes.setCommand(before);
        if (urlProtocol) {
            // A whole registration, as the program or the installer writes it: the mark and the icon.
            const std::wstring key = (classes.key() + QStringLiteral("\\jp.pelto.vududed")).toStdWString();
            ::RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), L"URL Protocol", REG_SZ, L"", sizeof(wchar_t));
            const std::wstring icon =
                QStringLiteral("\"%1\",0").arg(before.section(QLatin1Char('"'), 1, 1)).toStdWString();
            const std::wstring iconKey = key + L"\\DefaultIcon";
            ::RegSetKeyValueW(HKEY_CURRENT_USER, iconKey.c_str(), nullptr, REG_SZ, icon.c_str(),
                              static_cast<DWORD>((icon.size() + 1) * sizeof(wchar_t)));
        }
    }
    QCOMPARE(int(urlscheme::ensureRegistered(program(), classes.key())), outcome);

    const QString command =
        QStringLiteral("\"%1\" \"%2\"").arg(QDir::toNativeSeparators(program()), QStringLiteral("%1"));
    QCOMPARE(classes.value(QStringLiteral("shell\\open\\command")).value_or(QString()).toLower(), command.toLower());
    QCOMPARE(classes.value({}, QStringLiteral("URL Protocol")), std::optional<QString>(QString()));
    QCOMPARE(classes.value(QStringLiteral("DefaultIcon")).value_or(QString()).toLower(),
             QStringLiteral("\"%1\",0").arg(QDir::toNativeSeparators(program())).toLower());
    QCOMPARE(urlscheme::registeredProgram(classes.key()).value_or(QString()).toLower(),
             QDir::toNativeSeparators(program()).toLower());
    // Asked again, nothing changes.
    QCOMPARE(urlscheme::ensureRegistered(program(), classes.key()), urlscheme::Outcome::unchanged);
}

// The real program: it registers the scheme for itself, writes its log in the user's local application data, and a
// second start, also one the system's shell makes for a sign-in redirect, hands its address to the first and ends
// with 0.
void TestHostWindows::theProgramIsSingleInstance()
{
    QVERIFY2(!somebodyListens(), "another copy of the program runs in this Wine prefix");
    const QByteArray logBefore = readAll(programLog());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    QProcess first;
    first.setProcessEnvironment(environment);
    first.start(program(), {});
    QVERIFY(testing::spinUntil([&] { return somebodyListens(); }, 60000));
    // The program registers the scheme right after it listens.
    QVERIFY(testing::spinUntil(
        [&] {
            return urlscheme::registeredProgram().value_or(QString()).toLower() ==
                   QDir::toNativeSeparators(program()).toLower();
        },
        60000));

    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(program(), {"jp.pelto.vududed://login-callback/?code=handed-over-by-argument"});
    QVERIFY(testing::spinUntil([&] { return second.state() == QProcess::NotRunning; }, 60000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(first.state(), QProcess::Running);

    // As a browser does: the shell looks the scheme up and starts the program it names with the address. Wine's
    // shell reads schemes only from the classes of the whole machine, not from the user's (which Windows merges into
    // them): there the hand-over by argument above is all that is seen.
    int handOvers = 1;
    if (runsUnderWine()) {
        qWarning("under Wine: the shell's lookup of the user's scheme is not checked");
    } else {
        const std::wstring url =
            QStringLiteral("jp.pelto.vududed://login-callback/?code=handed-over-by-the-shell").toStdWString();
        const auto shell =
            reinterpret_cast<qintptr>(::ShellExecuteW(nullptr, L"open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        QVERIFY2(shell > 32, qPrintable(QStringLiteral("ShellExecute: %1").arg(shell)));
        handOvers = 2;
    }

    const auto handedOver = [&] {
        return readAll(programLog()).mid(logBefore.size()).count("handed over a sign-in redirect");
    };
    QVERIFY(testing::spinUntil([&] { return handedOver() == handOvers; }, 60000));
    QCOMPARE(first.state(), QProcess::Running);
    const QByteArray log = readAll(programLog()).mid(logBefore.size());
    QVERIFY(log.contains("PELTO VARAREV"));
    // The codes themselves never reach the log.
    QVERIFY(!log.contains("handed-over-by"));
    first.kill();
    QVERIFY(testing::spinUntil([&] { return first.state() == QProcess::NotRunning; }));
}

int runTestHostOnThisSystem(int argc, char** argv)
{
    TestHostWindows test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_host_windows.moc"
