// pelto_devbackend: a local stand-in for the backend project (its Auth service and remote procedures)
// on a real PostgreSQL, for development and tests. Listens on 127.0.0.1 only.
//
//   pelto_devbackend [--port N] [--database CONNINFO] [--access-token-lifetime SECONDS]
//                    [--otp-lifetime SECONDS] [--otp-resend-interval SECONDS] [--flow-state-lifetime SECONDS]
//                    [--refresh-reuse-interval SECONDS] [--connector-session-lifetime SECONDS]
//                    [--providers apple,google,discord] [--auto-approve EMAIL] [--allow-redirect PREFIX]...
//
// The secrets come from the environment: PELTO_DEV_JWT_SECRET and PELTO_DEV_PUBLISHABLE_KEY (and
// PELTO_DEV_DATABASE when --database is not given).

#include "tools/common/option_reader.h"
#include "tools/devbackend/client_listener.h"
#include "tools/devbackend/dev_backend.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/resource.h>

namespace {

[[noreturn]] void fail(const std::string& problem)
{
    std::fprintf(stderr, "pelto_devbackend: %s\n", problem.c_str());
    std::exit(2);
}

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

DevBackendConfig parse(int argc, char** argv)
{
    DevBackendConfig config;
    config.database = environment("PELTO_DEV_DATABASE");
    config.jwtSecret = environment("PELTO_DEV_JWT_SECRET");
    config.publishableKey = environment("PELTO_DEV_PUBLISHABLE_KEY");
    bool customRedirects = false;
    OptionReader reader(argc, argv,
                        {"--port", "--database", "--access-token-lifetime", "--otp-resend-interval", "--otp-lifetime",
                         "--flow-state-lifetime", "--refresh-reuse-interval", "--connector-session-lifetime",
                         "--providers", "--auto-approve", "--allow-redirect"},
                        [](const std::string& problem) { fail(problem); });
    const auto number = [&](const char* text, const std::string& option) { return reader.number(text, option, 0); };
    std::string option;
    const char* value = nullptr;
    while (reader.next(option, value)) {
        if (option == "--port") {
            config.port = static_cast<quint16>(number(value, option));
        } else if (option == "--database") {
            config.database = value;
        } else if (option == "--access-token-lifetime") {
            config.accessTokenSeconds = number(value, option);
        } else if (option == "--otp-resend-interval") {
            config.otpResendSeconds = number(value, option);
        } else if (option == "--otp-lifetime") {
            config.otpSeconds = number(value, option);
        } else if (option == "--flow-state-lifetime") {
            config.flowStateSeconds = number(value, option);
        } else if (option == "--refresh-reuse-interval") {
            config.refreshReuseSeconds = number(value, option);
        } else if (option == "--connector-session-lifetime") {
            config.connectorSessionSeconds = number(value, option);
        } else if (option == "--providers") {
            config.providers.clear();
            for (const auto& provider : QString::fromUtf8(value).split(',', Qt::SkipEmptyParts)) {
                config.providers.insert(provider.trimmed().toLower().toStdString());
            }
        } else if (option == "--auto-approve") {
            config.autoApproveEmail = value;
        } else if (option == "--allow-redirect") {
            if (!customRedirects) {
                config.redirectAllowList.clear();
                customRedirects = true;
            }
            config.redirectAllowList.emplace_back(value);
        } else {
            fail("unknown option " + option);
        }
    }
    if (config.database.empty()) {
        fail("no database: give --database or PELTO_DEV_DATABASE");
    }
    if (config.jwtSecret.size() < 32) {
        fail("PELTO_DEV_JWT_SECRET must hold a secret of at least 32 characters");
    }
    if (config.publishableKey.empty()) {
        fail("PELTO_DEV_PUBLISHABLE_KEY is not set");
    }
    return config;
}

// As many connections as the process may hold descriptors, less a reserve for the database and files: a
// burst of calls from a test or a script is served whole.
std::size_t connectionLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 128;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 65536);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur > 192 ? static_cast<std::size_t>(limit.rlim_cur - 64) : 128;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::signal(SIGPIPE, SIG_IGN);
    const DevBackendConfig config = parse(argc, argv);
    try {
        DevBackend backend(config);
        // One client may hold most of the connections; the rest stays for the others until accepting pauses.
        const std::size_t open = connectionLimit();
        HttpLimits limits;
        limits.maxHeadBytes = 32 * 1024;
        limits.maxBodyWireBytes = 2 * 1024 * 1024;
        limits.inactivity = std::chrono::seconds(30);
        limits.maxConnections = open - open / 8;
        ClientListener listener(&backend, limits, open);
        listener.listenOn(QHostAddress(QHostAddress::LocalHost), config.port);
        std::printf("listening %s\n", config.baseUrl().c_str());
        std::fflush(stdout);
        return app.exec();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pelto_devbackend: %s\n", error.what());
        return 1;
    }
}
