#include "backend/backend_client.h"
#include "host/credentials/keychain_preference_store.h"
#include "tests/support/test_support.h"

#include <QDir>
#include <QDirIterator>
#include <QTest>

using testing::await;

// Runs twice: with a real Secret Service (PELTO_EXPECT_KEYCHAIN=1), and without any session bus, where
// the store must fall back to memory and write nothing anywhere.
class TestKeychainStore : public QObject {
    Q_OBJECT

private:
    bool _expectKeychain = qgetenv("PELTO_EXPECT_KEYCHAIN") == "1";
    const QString _secret = QStringLiteral("refresh-%1").arg(QCoreApplication::applicationPid()) + "-x7Q2m9Lw";

    static bool anyFileContains(const QByteArray& needle)
    {
        QDirIterator files(QDir::homePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            QFile file(files.next());
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle)) {
                return true;
            }
        }
        return false;
    }

private slots:
    void roundTrip();
    void operationsKeepTheirOrder();
    void aRestoredSessionComesFromTheStore();
    void theStoreMayGoWhileAJobRuns();
};

void TestKeychainStore::roundTrip()
{
    KeychainPreferenceStore store("jp.pelto.vududed.test");
    QVERIFY(!await(store.read("missing")));
    await(store.write("session", _secret));
    QCOMPARE(store.isAvailable(), _expectKeychain);
    QCOMPARE(await(store.read("session")).value_or(""), _secret);
    QVERIFY(!anyFileContains(_secret.toUtf8()));
    await(store.remove("session"));
    QVERIFY(!await(store.read("session")));

    if (_expectKeychain) {
        // Another store object of the same service reads what the first one wrote: it is persistent.
        await(store.write("persisted", _secret));
        KeychainPreferenceStore later("jp.pelto.vududed.test");
        QCOMPARE(await(later.read("persisted")).value_or(""), _secret);
        await(later.remove("persisted"));
    }
}

// Writes and deletes started together, without waiting, end in the order they were asked for.
void TestKeychainStore::operationsKeepTheirOrder()
{
    KeychainPreferenceStore store("jp.pelto.vududed.test");
    auto first = store.write("order", "one");
    auto second = store.remove("order");
    auto third = store.write("order", "three");
    auto reading = store.read("order");
    await(std::move(first));
    await(std::move(second));
    await(std::move(third));
    QCOMPARE(await(std::move(reading)).value_or(""), "three");
    await(store.remove("order"));
}

// The backend client restores the session it finds in the credential store (no network needed: the
// stored token has not expired).
void TestKeychainStore::aRestoredSessionComesFromTheStore()
{
    KeychainPreferenceStore store("jp.pelto.vududed.test");
    const qint64 expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
    await(
        store.write("pelto.auth.session",
                    QStringLiteral(R"({"access_token":"a.b.c","token_type":"bearer","expires_in":3600,"expires_at":%1,)"
                                   R"("refresh_token":"%2","user":{"id":"u-1","email":"ann@pelto.test"}})")
                        .arg(expiresAt)
                        .arg(_secret)));
    BackendClient::Options options;
    options.projectUrl = QUrl("http://127.0.0.1:9");
    options.publishableKey = "sb_publishable_test";
    options.preferences = &store;
    BackendClient client(options);
    await(client.start());
    QVERIFY(client.currentSession());
    QCOMPARE(client.currentSession()->user.email.value_or(""), "ann@pelto.test");
    QCOMPARE(client.currentSession()->refreshToken, _secret);
    QVERIFY(!anyFileContains(_secret.toUtf8()));
    await(store.remove("pelto.auth.session"));
}

// The program may end (and the store with it) while the credential store still works on a job: the
// operations end without touching the store that is gone.
void TestKeychainStore::theStoreMayGoWhileAJobRuns()
{
    auto store = std::make_unique<KeychainPreferenceStore>("jp.pelto.vududed.test");
    auto writing = store->write("gone", _secret);
    auto reading = store->read("gone");
    store.reset();
    await(std::move(writing));
    QCOMPARE(await(std::move(reading)).value_or(""), _secret);
    KeychainPreferenceStore cleanup("jp.pelto.vududed.test");
    await(cleanup.remove("gone"));
}

QTEST_GUILESS_MAIN(TestKeychainStore)
#include "test_keychain_store.moc"
