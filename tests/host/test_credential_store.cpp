// The preference store in the Windows Credential Manager, run under Wine against its Credential Manager: what the
// store writes is read back with the system's own calls too.

#include "backend/backend_client.h"
#include "host/credentials/credential_manager_store.h"
#include "tests/support/test_support.h"

#include <QTest>

#include <windows.h>
// After windows.h, which it needs.
#include <wincred.h>

using testing::await;

namespace {

const QString kService = QStringLiteral("jp.pelto.vududed.test");

// The credential of that name as the system holds it, or nothing.
struct Credential {
    QByteArray blob;
    DWORD persist = 0;
    DWORD type = 0;
};

std::optional<Credential> systemRead(const QString& target)
{
    PCREDENTIALW credential = nullptr;
    if (!::CredReadW(target.toStdWString().c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        return std::nullopt;
    }
    Credential found{QByteArray(reinterpret_cast<const char*>(credential->CredentialBlob),
                                qsizetype(credential->CredentialBlobSize)),
                     credential->Persist, credential->Type};
    ::CredFree(credential);
    return found;
}

// Every credential of the test's service the system holds.
QStringList systemTargets()
{
    QStringList targets;
    DWORD count = 0;
    PCREDENTIALW* all = nullptr;
    if (::CredEnumerateW(nullptr, 0, &count, &all)) {
        for (DWORD i = 0; i < count; ++i) {
            const QString name = QString::fromWCharArray(all[i]->TargetName);
            if (name.startsWith(kService + QLatin1Char('/'))) {
                targets << name;
            }
        }
        ::CredFree(all);
    }
    targets.sort();
    return targets;
}

// The messages the store logs while it lives.
struct LogCapture {
    static inline QStringList lines;
    QtMessageHandler previous;
    LogCapture()
        : previous(qInstallMessageHandler([](QtMsgType, const QMessageLogContext& context, const QString& message) {
            lines << QString::fromLatin1(context.category ? context.category : "") + QStringLiteral(": ") + message;
        }))
    {
        lines.clear();
    }
    ~LogCapture() { qInstallMessageHandler(previous); }
};

} // namespace

class TestCredentialStore : public QObject {
    Q_OBJECT

private:
    const QString _secret = QStringLiteral("refresh-%1-x7Q2m9Lw").arg(QCoreApplication::applicationPid());

private slots:
    void initTestCase() { cleanup(); }
    void cleanup();
    void roundTrip();
    void longValuesAreKeptInParts_data();
    void longValuesAreKeptInParts();
    void aShorterValueLeavesNoOldParts();
    void anotherStoreReadsWhatOneWrote();
    void operationsKeepTheirOrder();
    void aRestoredSessionComesFromTheStore();
    void aRefusedWriteKeepsTheValueInMemoryOnly();
};

void TestCredentialStore::cleanup()
{
    for (const QString& target : systemTargets()) {
        ::CredDeleteW(target.toStdWString().c_str(), CRED_TYPE_GENERIC, 0);
    }
}

// A value goes into a generic credential of this user on this computer, named after the service and the key, as
// UTF-8; it comes back, and once removed the system holds nothing of it.
void TestCredentialStore::roundTrip()
{
    CredentialManagerStore store(kService);
    QVERIFY(!await(store.read("missing")));
    const QString value = _secret + QStringLiteral(" ログイン ✓");
    await(store.write("session", value));
    QVERIFY(store.isAvailable());
    QCOMPARE(await(store.read("session")).value_or(""), value);
    const auto held = systemRead(kService + QStringLiteral("/session"));
    QVERIFY(held);
    QCOMPARE(held->blob, value.toUtf8());
    QCOMPARE(held->type, DWORD(CRED_TYPE_GENERIC));
    QCOMPARE(held->persist, DWORD(CRED_PERSIST_LOCAL_MACHINE));
    QCOMPARE(systemTargets(), QStringList{kService + QStringLiteral("/session")});
    await(store.remove("session"));
    QVERIFY(!await(store.read("session")));
    QVERIFY(systemTargets().isEmpty());
    // Removing what is not there is no failure.
    await(store.remove("session"));
    QVERIFY(store.isAvailable());
}

void TestCredentialStore::longValuesAreKeptInParts_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("parts");
    QTest::newRow("empty") << 0 << 1;
    QTest::newRow("one byte") << 1 << 1;
    QTest::newRow("one byte short of a part") << 2559 << 1;
    QTest::newRow("one whole part") << 2560 << 1;
    QTest::newRow("one byte over") << 2561 << 2;
    QTest::newRow("two whole parts") << 5120 << 2;
    QTest::newRow("a session with a large account") << 12000 << 5;
}

// The Credential Manager holds 2,560 bytes in a credential: longer values are split into parts of at most that much
// (Wine's would take more; Windows' does not), and read back whole.
void TestCredentialStore::longValuesAreKeptInParts()
{
    QFETCH(int, bytes);
    QFETCH(int, parts);
    QString value;
    for (int i = 0; value.toUtf8().size() < bytes; ++i) {
        value += QChar(u'a' + i % 26);
    }
    QCOMPARE(value.toUtf8().size(), bytes);
    CredentialManagerStore store(kService);
    await(store.write("long", value));
    QVERIFY(store.isAvailable());
    QCOMPARE(await(store.read("long")).value_or("-"), value);
    QByteArray joined;
    for (int part = 1; part <= parts; ++part) {
        const auto held = systemRead(store.targetName("long", part));
        QVERIFY2(held, qPrintable(store.targetName("long", part)));
        QVERIFY(held->blob.size() <= CredentialManagerStore::kPartBytes);
        joined += held->blob;
    }
    QVERIFY(!systemRead(store.targetName("long", parts + 1)));
    QCOMPARE(joined, value.toUtf8());
    QCOMPARE(systemTargets().size(), parts);
}

// A value written over a longer one leaves none of the longer one's parts: read back, it is the shorter value alone.
void TestCredentialStore::aShorterValueLeavesNoOldParts()
{
    CredentialManagerStore store(kService);
    await(store.write("session", QString(12000, 'x')));
    QCOMPARE(systemTargets().size(), 5);
    await(store.write("session", _secret));
    QCOMPARE(await(store.read("session")).value_or(""), _secret);
    QCOMPARE(systemTargets(), QStringList{kService + QStringLiteral("/session")});
}

// The values outlive the store object: they are the system's.
void TestCredentialStore::anotherStoreReadsWhatOneWrote()
{
    {
        CredentialManagerStore store(kService);
        await(store.write("persisted", QString(3000, 'y') + _secret));
    }
    CredentialManagerStore later(kService);
    QCOMPARE(await(later.read("persisted")).value_or(""), QString(3000, 'y') + _secret);
    // Another service's store sees none of it.
    CredentialManagerStore other(kService + QStringLiteral(".other"));
    QVERIFY(!await(other.read("persisted")));
}

// Writes and deletes started together, without waiting, end in the order they were asked for.
void TestCredentialStore::operationsKeepTheirOrder()
{
    CredentialManagerStore store(kService);
    auto first = store.write("order", "one");
    auto second = store.remove("order");
    auto third = store.write("order", "three");
    auto reading = store.read("order");
    await(std::move(first));
    await(std::move(second));
    await(std::move(third));
    QCOMPARE(await(std::move(reading)).value_or(""), "three");
}

// The backend client restores the session it finds in the Credential Manager, a session larger than one credential
// holds (no network needed: the stored token has not expired).
void TestCredentialStore::aRestoredSessionComesFromTheStore()
{
    CredentialManagerStore store(kService);
    const qint64 expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
    const QString metadata = QString(4000, 'm');
    await(
        store.write("pelto.auth.session",
                    QStringLiteral(R"({"access_token":"a.b.c","token_type":"bearer","expires_in":3600,"expires_at":%1,)"
                                   R"("refresh_token":"%2","user":{"id":"u-1","email":"ann@pelto.test",)"
                                   R"("user_metadata":{"note":"%3"}}})")
                        .arg(expiresAt)
                        .arg(_secret, metadata)));
    QVERIFY(systemTargets().size() >= 2);
    BackendClient::Options options;
    options.projectUrl = QUrl("http://127.0.0.1:9");
    options.publishableKey = "sb_publishable_test";
    options.preferences = &store;
    BackendClient client(options);
    await(client.start());
    QVERIFY(client.currentSession());
    QCOMPARE(client.currentSession()->user.email.value_or(""), "ann@pelto.test");
    QCOMPARE(client.currentSession()->refreshToken, _secret);
}

// Where the Credential Manager refuses (here a name longer than it allows), the value lives in memory for the rest
// of the run: it is read back, nothing of it is in the system's store, and the log says so without the value.
void TestCredentialStore::aRefusedWriteKeepsTheValueInMemoryOnly()
{
    LogCapture log;
    CredentialManagerStore store(kService);
    const QString key(40000, 'k');
    await(store.write(key, _secret));
    QVERIFY(!store.isAvailable());
    QCOMPARE(await(store.read(key)).value_or(""), _secret);
    // From now on every value stays in memory.
    await(store.write("session", _secret));
    QCOMPARE(await(store.read("session")).value_or(""), _secret);
    QVERIFY(systemTargets().isEmpty());
    await(store.remove("session"));
    QVERIFY(!await(store.read("session")));
    QCOMPARE(LogCapture::lines.size(), 1);
    QVERIFY2(LogCapture::lines.front().startsWith("pelto.host: ") &&
                 LogCapture::lines.front().contains("Credential Manager"),
             qPrintable(LogCapture::lines.front()));
    QVERIFY(!LogCapture::lines.front().contains(_secret));
}

QTEST_GUILESS_MAIN(TestCredentialStore)
#include "test_credential_store.moc"
