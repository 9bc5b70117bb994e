// The smoke test of the Windows cross toolchain, run under Wine by scripts/windows/toolchain: each library the
// program links is used once the way the program uses it. One line per check; the exit code is the number of
// failed checks (2 when it ran out of time).
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QSslSocket>
#include <QSvgRenderer>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <QCoroAbstractSocket>
#include <QCoroSignal>
#include <QCoroTask>
#include <QCoroTcpServer>
#include <QCoroThread>
#include <QCoroTimer>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <qt6keychain/keychain.h>

#include <wincred.h>
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>

using namespace std::chrono_literals;

namespace {

int failures = 0;

void report(bool ok, const QString& what)
{
    std::printf("%s %s\n", ok ? "ok  " : "FAIL", qUtf8Printable(what));
    std::fflush(stdout);
    if (!ok)
        ++failures;
}

size_t appendTo(char* data, size_t size, size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// libcurl over the loopback to a QTcpServer served by a QCoro coroutine. curl_easy_perform blocks, so it runs on
// a thread of its own while the main thread's event loop answers; the request is read with Boost.Beast's parser
// and the answer is JSON for nlohmann::json.
QCoro::Task<> checkLoopback()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        report(false, QStringLiteral("QTcpServer listens on 127.0.0.1: %1").arg(server.errorString()));
        co_return;
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(server.serverPort()) + "/smoke";
    std::string body;
    long status = 0;
    CURLcode result = CURLE_FAILED_INIT;
    std::unique_ptr<QThread> client(QThread::create([&] {
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendTo);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
        result = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_easy_cleanup(curl);
    }));
    client->start();

    QString target;
    if (QTcpSocket* peer = co_await qCoro(&server).waitForNewConnection(20s)) {
        boost::beast::http::request_parser<boost::beast::http::string_body> parser;
        boost::beast::error_code error = boost::beast::http::error::need_more;
        QByteArray pending;
        while (error == boost::beast::http::error::need_more) {
            const bool ready = co_await qCoro(peer).waitForReadyRead(10s);
            // waitForReadyRead is true also when the peer closed: look at what arrived.
            if (!ready || (peer->bytesAvailable() == 0 && peer->state() != QAbstractSocket::ConnectedState))
                break;
            pending += peer->readAll();
            error = {};
            const auto used = parser.put(boost::asio::buffer(pending.constData(), pending.size()), error);
            pending.remove(0, static_cast<qsizetype>(used));
        }
        if (!error && parser.is_done())
            target = QString::fromStdString(std::string(parser.get().target()));
        const QByteArray answer = QByteArray::fromStdString(nlohmann::json{{"served", "smoke"}}.dump());
        peer->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    QByteArray::number(answer.size()) + "\r\n\r\n" + answer);
        co_await qCoro(peer).waitForBytesWritten(10s);
        peer->disconnectFromHost();
    }
    co_await qCoro(client.get()).waitForFinished(30s);
    const auto json = nlohmann::json::parse(body, nullptr, false);
    report(result == CURLE_OK && status == 200 && target == QLatin1String("/smoke") && !json.is_discarded() &&
               json.value("served", "") == "smoke",
           QStringLiteral("libcurl GET %1 from a QTcpServer served by QCoro: status %2, request target '%3' (Beast), "
                          "answer %4 (nlohmann::json)%5")
               .arg(QString::fromStdString(url))
               .arg(status)
               .arg(target, QString::fromStdString(body),
                    result == CURLE_OK ? QString() : QStringLiteral(", curl: ") + curl_easy_strerror(result)));
}

// QtKeychain writes, reads back and deletes a password; Windows' own CredRead must see it between write and delete,
// which proves the Credential Manager back end (not a file of QtKeychain's own).
QCoro::Task<> checkKeychain()
{
    const QString service = QStringLiteral("pelto-windows-smoke");
    const QString key = QStringLiteral("smoke");
    const QString secret = QStringLiteral("s3cr\u00e9t \u2713");
    QKeychain::WritePasswordJob write(service);
    write.setAutoDelete(false);
    write.setKey(key);
    write.setTextData(secret);
    write.start();
    co_await qCoro(&write, &QKeychain::Job::finished, 10s);

    // QtKeychain names the credential "<key>" under a target of "<service>/<key>"; look for either.
    bool inCredentialManager = false;
    for (const QString& name : {service + QLatin1Char('/') + key, key}) {
        PCREDENTIALW credential = nullptr;
        if (CredReadW(reinterpret_cast<LPCWSTR>(name.utf16()), CRED_TYPE_GENERIC, 0, &credential)) {
            inCredentialManager = true;
            CredFree(credential);
        }
    }

    QKeychain::ReadPasswordJob read(service);
    read.setAutoDelete(false);
    read.setKey(key);
    read.start();
    co_await qCoro(&read, &QKeychain::Job::finished, 10s);

    QKeychain::DeletePasswordJob remove(service);
    remove.setAutoDelete(false);
    remove.setKey(key);
    remove.start();
    co_await qCoro(&remove, &QKeychain::Job::finished, 10s);

    report(write.error() == QKeychain::NoError && read.error() == QKeychain::NoError && read.textData() == secret &&
               remove.error() == QKeychain::NoError && inCredentialManager,
           QStringLiteral("QtKeychain wrote, read back and deleted a password; CredRead saw it: %1 (errors: %2/%3/%4)")
               .arg(inCredentialManager ? QStringLiteral("yes") : QStringLiteral("no"), write.errorString(),
                    read.errorString(), remove.errorString()));
}

void checkSvg()
{
    const QByteArray svg = R"(<svg xmlns="http://www.w3.org/2000/svg" width="16" height="16">)"
                           R"(<rect width="16" height="16" fill="#12c6da"/></svg>)";
    QSvgRenderer renderer(svg);
    QImage image(16, 16, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    report(renderer.isValid() && image.pixel(8, 8) == qRgb(0x12, 0xc6, 0xda),
           QStringLiteral("Qt Svg drew a square of #%1").arg(image.pixel(8, 8) & 0xffffff, 6, 16, QLatin1Char('0')));
}

void checkTls()
{
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    const QString curlTls = QString::fromLatin1(curl->ssl_version ? curl->ssl_version : "none");
    report(QSslSocket::supportsSsl() && QSslSocket::activeBackend() == QLatin1String("schannel") &&
               curlTls.contains(QLatin1String("Schannel")),
           QStringLiteral("TLS through Schannel: Qt's back end '%1', libcurl's '%2'")
               .arg(QSslSocket::activeBackend(), curlTls));
}

QCoro::Task<> checkWindow(QLabel& label)
{
    label.show();
    for (int i = 0; i < 50 && !(label.windowHandle() && label.windowHandle()->isExposed()); ++i)
        co_await QCoro::sleepFor(100ms);
    const QPixmap picture = label.grab();
    report(label.windowHandle() && label.windowHandle()->isExposed() && !picture.isNull(),
           QStringLiteral("a Widgets window was shown on the '%1' platform with the '%2' style (%3x%4)")
               .arg(QGuiApplication::platformName(), QApplication::style()->name())
               .arg(picture.width())
               .arg(picture.height()));
}

// Every check in turn, then the exit code. Nobody awaits this coroutine, so it catches everything itself.
QCoro::Task<> run(QLabel& label)
{
    try {
        co_await checkWindow(label);
        checkTls();
        checkSvg();
        co_await checkLoopback();
        co_await checkKeychain();
    } catch (const std::exception& e) {
        report(false, QStringLiteral("exception: %1").arg(QString::fromLocal8Bit(e.what())));
    }
    QCoreApplication::exit(failures);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::printf("Qt %s (%s) on %s; %s\n", qVersion(), qUtf8Printable(QSysInfo::buildAbi()),
                qUtf8Printable(QSysInfo::prettyProductName()), curl_version());
    std::fflush(stdout);

    QLabel label(QStringLiteral("PELTO VARAREV \u2014 Windows smoke test"));
    label.setWindowTitle(QStringLiteral("pelto_windows_smoke"));
    label.resize(360, 80);
    QTimer::singleShot(120s, [] {
        report(false, QStringLiteral("finished within 120 s"));
        QCoreApplication::exit(2);
    });
    run(label);
    const int code = app.exec();
    curl_global_cleanup();
    std::printf("%s\n", code == 0 ? "all checks passed" : "some checks failed");
    return code;
}
