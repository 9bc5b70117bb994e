// pelto_bridge_harness: the real local game bridge and repository for a made-up connector session, with
// a scripted backend. Lets adapter authors try their adapter and anyone measure the endpoint; with --check it
// reads packets instead of serving them and says what the endpoint would answer, and why.
//
// stdout: "listening http://127.0.0.1:PORT" once bound, then one JSON line per backend call.
// stderr: one line per answered request (and under a refusal, where in the packet the broken rule sits), and one
// per publish the backend did not accept.

#include "bridge/local_game_bridge.h"
#include "model/adapters.h"
#include "tools/bridge_harness/console.h"
#include "tools/bridge_harness/packet_checker.h"
#include "tools/bridge_harness/scripted_procedure_call.h"
#include "tools/common/option_reader.h"

#include <fstream>
#include <iostream>

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* const kUsage =
    "usage: pelto_bridge_harness [--adapter ID] [--expires-in SECONDS] [--port N]\n"
    "                            [--publish accept|false|error:CODE[:MESSAGE]|fail|hang]\n"
    "       pelto_bridge_harness --check [FILE|-] [--adapter ID] [--now TIME] [--route position|room-snapshot]\n"
    "                            [--strict]\n"
    "\n"
    "Serves the game endpoint for a made-up session of the adapter ID (among_us_pc_v1 or repo_pc_v1; default\n"
    "among_us_pc_v1) on 127.0.0.1:N (default 38473; 0: any free port), with a backend that answers every publish\n"
    "as --publish says (default accept). Prints \"listening http://127.0.0.1:PORT\", then one JSON line per\n"
    "backend call; standard error has one line per answered request (under a refused packet, the key's full\n"
    "path, what is there and what was expected) and one per publish not accepted.\n"
    "\n"
    "--check reads JSON lines (a file, or standard input) as posts to the endpoint and prints, for each, the\n"
    "answer the endpoint would give, the first rule a refused packet breaks with the key's full path and what\n"
    "was expected, and what an accepted one had changed or ignored. A line with \"players\" is a room snapshot\n"
    "unless --route says otherwise; packets are judged at --now (an ISO 8601 time) or at the clock. An empty\n"
    "line between packets is an empty body, refused as the endpoint refuses it. Exits 1 when any line is\n"
    "refused or there is no packet at all; with --strict also when any line has a warning (a number sent as\n"
    "text, an ignored key, a time without zone, a facing of more than a turn...).\n";

[[noreturn]] void usage(const char* problem)
{
    std::fprintf(stderr, "%s\n%s", problem, kUsage);
    std::exit(2);
}

struct Options {
    std::string adapter = "among_us_pc_v1";
    long long expiresIn = 3600;
    int port = LocalGameBridge::kDefaultPort;
    ScriptedProcedureCall::Script script;
    std::optional<std::string> check;
    PacketCheck packetCheck;
};

Options parse(int argc, char** argv)
{
    Options options;
    options.script = *ScriptedProcedureCall::parseMode("accept");
    std::vector<char*> arguments(argv, argv + argc);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string argument = arguments[i];
        if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        }
        if (argument == "--strict") {
            options.packetCheck.strict = true;
            arguments.erase(arguments.begin() + static_cast<std::ptrdiff_t>(i));
            --i;
            continue;
        }
        // --check reads standard input when it names no file.
        static char standardInput[] = "-";
        if (argument == "--check" && (i + 1 == arguments.size() || std::string(arguments[i + 1]).starts_with("--"))) {
            arguments.insert(arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1, standardInput);
        }
    }
    OptionReader reader(static_cast<int>(arguments.size()), arguments.data(),
                        {"--adapter", "--check", "--now", "--route", "--expires-in", "--port", "--publish"},
                        [](const std::string& problem) { usage(problem.c_str()); });
    std::string option;
    const char* value = nullptr;
    while (reader.next(option, value)) {
        if (option == "--adapter") {
            // A made-up id would only show up later as every packet refused for its adapter_id.
            if (models::gameSlugForAdapter(value).empty()) {
                usage(("unknown adapter " + std::string(value) + ": the program knows " +
                       std::string(models::kAmongUsAdapterId) + " and " + std::string(models::kRepoAdapterId))
                          .c_str());
            }
            options.adapter = value;
            options.packetCheck.adapterId = value;
        } else if (option == "--check") {
            options.check = value;
        } else if (option == "--now") {
            options.packetCheck.now = models::parseDateTime(value);
            if (!options.packetCheck.now) {
                usage("--now needs an ISO 8601 date and time");
            }
        } else if (option == "--route") {
            if (std::string(value) != "position" && std::string(value) != "room-snapshot") {
                usage("--route is position or room-snapshot");
            }
            options.packetCheck.roomRoute = std::string(value) == "room-snapshot";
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
    prepareStandardStreams();
    const Options options = parse(argc, argv);
    if (options.check) {
        if (*options.check == "-") {
            return checkPackets(std::cin, std::cout, options.packetCheck) == 0 ? 0 : 1;
        }
        std::ifstream file(*options.check, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot read %s\n", options.check->c_str());
            return 2;
        }
        return checkPackets(file, std::cout, options.packetCheck) == 0 ? 0 : 1;
    }
    QCoreApplication app(argc, argv);
    // Standard error has a line of its own for every answered request: the program's informational lines (a
    // count of refusals) would only repeat them. Its warnings still come.
    QLoggingCategory::setFilterRules(QStringLiteral("pelto.*.info=false"));

    ScriptedProcedureCall procedures;
    procedures.setScript(options.script);
    QObject::connect(&procedures, &ScriptedProcedureCall::notAccepted,
                     [](const std::string& procedure, const std::string& outcome) {
                         std::fprintf(stderr, "backend: %s %s\n", procedure.c_str(), outcome.c_str());
                         std::fflush(stderr);
                     });
    QObject::connect(&procedures, &ScriptedProcedureCall::called,
                     [](const std::string& procedure, const std::string& arguments) {
                         models::Json line = models::Json::object();
                         line["procedure"] = procedure;
                         line["args"] = models::Json::parse(arguments);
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
    // Where a refused packet breaks its rule, from the checker's reading of its body; written under the answer.
    std::string explanation;
    QObject::connect(&bridge, &LocalGameBridge::packetRefused,
                     [&explanation](std::string_view body, const models::FormatError& refusal) {
                         explanation.clear();
                         for (const std::string& line : explainRefusal(body, refusal)) {
                             explanation += "  " + line + "\n";
                         }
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
                         if (status == 400) {
                             answeredLines += explanation;
                         }
                         explanation.clear();
                         if (!flushAnswered.isActive()) {
                             flushAnswered.start();
                         }
                     });

    // Ctrl-C and the like close the endpoint first: the harness ends with 0, as after any orderly stop.
    if (!onStopRequest([&bridge] { shutDown(&bridge); })) {
        return 1;
    }

    // Inside the event loop, so that a failed start can end it.
    QTimer::singleShot(0, &bridge, [&bridge] { run(&bridge); });
    const int status = app.exec();
    std::fwrite(answeredLines.data(), 1, answeredLines.size(), stderr);
    return status;
}
