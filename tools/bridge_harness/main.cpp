// pelto_bridge_harness: the real local game bridge and repository for a made-up connector session, with
// a scripted backend. Lets adapter authors try their adapter and anyone measure the endpoint.
//
//   pelto_bridge_harness [--adapter ID] [--expires-in SECONDS] [--port N] [--publish MODE]
//
// stdout: "listening http://127.0.0.1:PORT" once bound, then one JSON line per backend call.
// stderr: one line per answered request.

#include "bridge/local_game_bridge.h"
#include "tools/bridge_harness/scripted_procedure_call.h"
#include "tools/common/option_reader.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

[[noreturn]] void usage(const char* problem)
{
    std::fprintf(stderr,
                 "%s\nusage: pelto_bridge_harness [--adapter ID] [--expires-in SECONDS] [--port N] "
                 "[--publish accept|false|error:CODE[:MESSAGE]|fail|hang]\n",
                 problem);
    std::exit(2);
}

struct Options {
    std::string adapter = "among_us_pc_v1";
    long long expiresIn = 3600;
    int port = LocalGameBridge::kDefaultPort;
    ScriptedProcedureCall::Script script;
};

Options parse(int argc, char** argv)
{
    Options options;
    options.script = *ScriptedProcedureCall::parseMode("accept");
    OptionReader reader(argc, argv, [](const std::string& problem) { usage(problem.c_str()); });
    std::string option;
    const char* value = nullptr;
    while (reader.next(option, value)) {
        if (option == "--adapter") {
            options.adapter = value;
        } else if (option == "--expires-in") {
            options.expiresIn = reader.number(value, option);
        } else if (option == "--port") {
            options.port = static_cast<int>(reader.number(value, option));
            if (options.port < 0 || options.port > 65535) {
                usage("--port must be 0 to 65535");
            }
        } else if (option == "--publish") {
            const auto script = ScriptedProcedureCall::parseMode(value);
            if (!script) {
                usage("unknown --publish mode");
            }
            options.script = *script;
        } else {
            usage(("unknown option " + option).c_str());
        }
    }
    return options;
}

QCoro::Task<> shutDown(LocalGameBridge* bridge)
{
    auto stopping = bridge->stop();
    co_await std::move(stopping);
    bridge->dispose();
    QCoreApplication::exit(0);
}

QCoro::Task<> run(LocalGameBridge* bridge)
{
    try {
        auto starting = bridge->start();
        co_await std::move(starting);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n", bridge->port(), error.what());
        QCoreApplication::exit(1);
        co_return;
    }
    std::printf("listening %s\n", bridge->endpoint().chopped(int(std::strlen("/v1/position"))).toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const Options options = parse(argc, argv);

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) {
        std::perror("socketpair");
        return 1;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    ScriptedProcedureCall procedures;
    procedures.setScript(options.script);
    QObject::connect(&procedures, &ScriptedProcedureCall::called,
                     [](const std::string& procedure, const models::Json& arguments) {
                         models::Json line = models::Json::object();
                         line["procedure"] = procedure;
                         line["args"] = arguments;
                         std::printf("%s\n", models::compactJson(line).c_str());
                         std::fflush(stdout);
                     });

    const models::PairingClaim claim("harness-session", "harness-secret", options.adapter,
                                     models::currentInstant() + std::chrono::seconds(options.expiresIn));
    LocalGameBridge bridge(claim, VududedRepository(&procedures));
    bridge.setPort(static_cast<quint16>(options.port));
    // One line per answered request. Lines are collected for a moment and written together: at thousands
    // of requests a second, a write per line would cost more than the request.
    std::string answeredLines;
    QTimer flushAnswered;
    flushAnswered.setSingleShot(true);
    flushAnswered.setInterval(50);
    QObject::connect(&flushAnswered, &QTimer::timeout, [&answeredLines] {
        std::fwrite(answeredLines.data(), 1, answeredLines.size(), stderr);
        std::fflush(stderr);
        answeredLines.clear();
    });
    QObject::connect(&bridge, &LocalGameBridge::requestAnswered,
                     [&](std::string_view method, std::string_view path, int status, std::string_view message) {
                         answeredLines += method;
                         answeredLines += ' ';
                         answeredLines += path;
                         answeredLines += ' ';
                         answeredLines += std::to_string(status);
                         if (!message.empty()) {
                             answeredLines += ' ';
                             answeredLines += message;
                         }
                         answeredLines += '\n';
                         if (!flushAnswered.isActive()) {
                             flushAnswered.start();
                         }
                     });

    QSocketNotifier signalNotifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, [&] {
        signalNotifier.setEnabled(false);
        shutDown(&bridge);
    });

    // Inside the event loop, so that a failed start can end it.
    QTimer::singleShot(0, &bridge, [&bridge] { run(&bridge); });
    const int status = app.exec();
    std::fwrite(answeredLines.data(), 1, answeredLines.size(), stderr);
    return status;
}
