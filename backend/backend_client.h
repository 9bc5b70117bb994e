#pragma once

#include "backend/auth_session.h"
#include "backend/client/backend_transport.h"
#include "backend/client/browser_sign_in.h"
#include "backend/client/rest_procedure_call.h"
#include "backend/client/session_keeper.h"
#include "backend/platform_services.h"
#include "backend/procedure_call.h"

#include <QObject>
#include <QUrl>

#include <QCoroTask>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

// The client of the backend project: its Auth service (sessions, sign-ins, refresh, sign-out) and its
// remote procedures. One per process, on the event loop; every request has a time limit and nothing is
// retried, except the refresh of a session that could not reach the service, later, and a reading request or a
// publish whose kept connection died before any byte of its answer came.
class BackendClient : public QObject, public AccountOperations, public RemoteProcedureCall {
    Q_OBJECT

public:
    // Where a browser sign-in comes back: the program's own scheme, which the host registers.
    static constexpr const char* kRedirectUrl = "jp.pelto.vududed://login-callback/";

    struct Options {
        QUrl projectUrl;
        QString publishableKey;
        PreferenceStore* preferences = nullptr;
        UrlOpener* urlOpener = nullptr;
        DeepLinkReceiver* deepLinks = nullptr;
        QString redirectUrl = QString::fromLatin1(kRedirectUrl);
        // Each silence of a request: connecting, and each wait for more of the answer.
        std::chrono::milliseconds requestTimeout{20000};
        // A whole request, however the server drips its answer.
        std::chrono::milliseconds requestDeadline{30000};
        // The first retry of a refresh that could not reach the service; it doubles up to a minute.
        std::chrono::milliseconds refreshRetry{5000};
    };

    explicit BackendClient(Options options, QObject* parent = nullptr);
    ~BackendClient() override;

    // Restores a persisted session (refreshing it in the background when it has expired), starts taking
    // deep links and announces the first state.
    QCoro::Task<> start();

    AuthStateStream& authState() { return _stream; }
    const std::optional<AuthSession>& currentSession() const { return _sessions.session(); }

    // An e-mail one-time code; account creation is off, so an unknown address is refused.
    QCoro::Task<> requestEmailCode(QString email) override;
    // The session of a verified code (stored and announced), or nothing when the answer carries none.
    QCoro::Task<std::optional<AuthSession>> verifyEmailCode(QString email, QString code) override;
    QCoro::Task<std::optional<AuthSession>> signInWithPassword(QString email, QString password) override;
    // Forms the provider sign-in address with PKCE and a flow of its own (the verifier and the flow wait in the
    // preference store), and opens the page it leads to in the browser; true when the browser opened. The
    // sign-in ends when the flow's redirect comes back.
    QCoro::Task<bool> signInWithProvider(QString provider, QString scopes,
                                         std::vector<std::pair<QString, QString>> queryParameters) override;
    // Signs out this installation only: the session is dropped and announced at once, then the service is
    // told; its failure is raised afterwards.
    QCoro::Task<> signOut() override;
    // Refreshes the session now (one refresh at a time; a second caller waits for the first).
    QCoro::Task<> refreshSession();

    QCoro::Task<models::Json> callProcedure(std::string name, models::Json arguments, Resend resend) override;

    // Requests on their way. A client destroyed with requests in flight leaves their awaiting tasks
    // suspended for good, so whoever tears one down on purpose (a test) first waits for this to reach 0.
    int requestsInFlight() const { return _transport.requestsInFlight(); }

private:
    // Posts a sign-in request; a session in the answer is stored and announced as signed in.
    QCoro::Task<std::optional<AuthSession>> _signIn(QString path, models::Json body);
    QCoro::Task<> _handleDeepLink(QUrl url);
    QCoro::Task<> _completeBrowserSignIn(QUrl url);

    Options _options;
    BackendTransport _transport;
    AuthStateStream _stream;
    SessionKeeper _sessions;
    BrowserSignIn _browser;
    RestProcedureCall _procedures;
    bool _handlingDeepLink = false;
};
