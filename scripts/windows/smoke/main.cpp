// The smoke test of the Windows cross toolchain, run under Wine by scripts/windows/toolchain: each library the
// program links is used once the way the program uses it. One line per check; the exit code is the number of
// failed checks. Each check stands on its own (a local event loop waits for it).
#include <QApplication>
#include <QDeadlineTimer>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QSslSocket>
#include <QStyle>
#include <QSysInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QWindow>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <QCoroSignal>
#include <QCoroTask>

#include <cstdio>
#include <functional>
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

// Runs the event loop until done() holds or the time is up.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const QDeadlineTimer deadline(limit);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    return done();
}

void checkWindow(QLabel& label)
{
    label.show();
    waitUntil([&] { return label.windowHandle() && label.windowHandle()->isExposed(); }, 10s);
    const QPixmap picture = label.grab();
    report(label.windowHandle() && label.windowHandle()->isExposed() && !picture.isNull(),
           QStringLiteral("a Widgets window shown on the '%1' platform with the '%2' style (%3x%4)")
               .arg(QGuiApplication::platformName(), QApplication::style()->name())
               .arg(picture.width())
               .arg(picture.height()));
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

size_t appendTo(char* data, size_t size, size_t count, void* body)
{
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

// libcurl GETs from a QTcpServer on the loopback. curl_easy_perform blocks, so it runs on a thread of its own while
// the main thread's event loop serves; the server reads the request with Boost.Beast's parser and answers JSON,
// which nlohmann::json reads back.
void checkCurlLoopback()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0)) {
        report(false, QStringLiteral("QTcpServer listens on 127.0.0.1: %1").arg(server.errorString()));
        return;
    }
    QString target;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
        QTcpSocket* peer = server.nextPendingConnection();
        auto parser = std::make_shared<boost::beast::http::request_parser<boost::beast::http::string_body>>();
        auto pending = std::make_shared<QByteArray>();
        QObject::connect(peer, &QTcpSocket::readyRead, peer, [&target, peer, parser, pending] {
            *pending += peer->readAll();
            boost::beast::error_code error;
            const auto used = parser->put(boost::asio::buffer(pending->constData(), pending->size()), error);
            pending->remove(0, static_cast<qsizetype>(used));
            if (error == boost::beast::http::error::need_more || !parser->is_done())
                return;
            target = QString::fromStdString(std::string(parser->get().target()));
            const QByteArray answer = QByteArray::fromStdString(nlohmann::json{{"served", "smoke"}}.dump());
            peer->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                        QByteArray::number(answer.size()) + "\r\n\r\n" + answer);
            peer->disconnectFromHost();
        });
        QObject::connect(peer, &QTcpSocket::disconnected, peer, &QObject::deleteLater);
    });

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
    waitUntil([&] { return client->isFinished(); }, 30s);
    client->wait();
    const auto json = nlohmann::json::parse(body, nullptr, false);
    report(
        result == CURLE_OK && status == 200 && target == QLatin1String("/smoke") && !json.is_discarded() &&
            json.value("served", "") == "smoke",
        QStringLiteral("libcurl GET %1 from a QTcpServer: status %2, target '%3' read by Boost.Beast, answer %4 read "
                       "by nlohmann::json%5")
            .arg(QString::fromStdString(url))
            .arg(status)
            .arg(target, QString::fromStdString(body),
                 result == CURLE_OK ? QString() : QStringLiteral(", curl: ") + curl_easy_strerror(result)));
}

// A ping and a pong over the loopback, awaited by a coroutine with QCoro's header-only part alone: signals with a
// time limit, as the program awaits them. Nobody but the check's loop awaits it, and that loop never sees a
// coroutine that throws: it catches everything itself.
QCoro::Task<> pingPong(std::shared_ptr<QString> result)
{
    try {
        QTcpServer server;
        if (!server.listen(QHostAddress::LocalHost, 0)) {
            *result = server.errorString();
            co_return;
        }
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, server.serverPort());
        // Each wait bound to a name before it is awaited: GCC 12 mishandles temporaries in co_await.
        auto connecting = qCoro(&server, &QTcpServer::newConnection, 10s);
        if (!co_await std::move(connecting)) {
            *result = QStringLiteral("no connection");
            co_return;
        }
        QTcpSocket* peer = server.nextPendingConnection();
        client.write("ping");
        while (peer->bytesAvailable() < 4) {
            auto reading = qCoro(peer, &QTcpSocket::readyRead, 10s);
            if (!co_await std::move(reading)) {
                break;
            }
        }
        const QByteArray ping = peer->readAll();
        peer->write("pong");
        while (client.bytesAvailable() < 4) {
            auto reading = qCoro(&client, &QTcpSocket::readyRead, 10s);
            if (!co_await std::move(reading)) {
                break;
            }
        }
        const QByteArray pong = client.readAll();
        *result = QString::fromLatin1(ping + '/' + pong);
    } catch (const std::exception& e) {
        *result = QString::fromLocal8Bit(e.what());
    }
}

void checkQCoro()
{
    // Shared with the coroutine, which may still wait when the check gives up.
    auto result = std::make_shared<QString>();
    pingPong(result);
    waitUntil([&] { return !result->isEmpty(); }, 30s);
    report(*result == QLatin1String("ping/pong"),
           QStringLiteral("QCoro's headers awaited a QTcpServer and QTcpSockets on 127.0.0.1: %1").arg(*result));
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
    try {
        checkWindow(label);
        checkTls();
        checkCurlLoopback();
        checkQCoro();
    } catch (const std::exception& e) {
        report(false, QStringLiteral("exception: %1").arg(QString::fromLocal8Bit(e.what())));
    }
    curl_global_cleanup();
    std::printf("%s\n", failures == 0 ? "all checks passed" : "some checks failed");
    return failures;
}
