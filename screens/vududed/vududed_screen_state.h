#pragma once

#include "backend/auth_session.h"
#include "backend/vududed_repository.h"
#include "model/models.h"
#include "session/connection_controller.h"

#include <QObject>
#include <QString>

#include <QCoroTask>

#include <optional>

// What the connect screen keeps: the pairing-code input, the busy flag and the one message line, over the
// connection it drives (a ConnectionController: the claim and its bridge, set and cleared together, and the
// self-test). It lives as long as the screen, across AuthGate's hand-overs of a new repository and account, and
// is testable without widgets. Every change is followed by `changed`, on which the screen renders.
//
// No operation fails to its caller: every failure becomes the message, in the screen's words. After each wait
// an operation changes state only while the screen is still shown.
class VududedScreenState : public QObject {
    Q_OBJECT

public:
    using BridgeFactory = ConnectionController::BridgeFactory;

    static inline const QString kFormatText = QStringLiteral("AB12-CD34の形式で接続コードを入力してください。");
    static inline const QString kPortText =
        QStringLiteral("ローカル接続ポートを開けません。起動中のPELTO VUDUDEDを終了してください。");
    // The backend could not be reached, or did not answer in time.
    static inline const QString kNoAnswerText =
        QStringLiteral("PELTOのサーバーから応答がありませんでした。通信状態を確認して、もう一度お試しください。");
    static inline const QString kClaimFailedText =
        QStringLiteral("接続できませんでした。コードとアカウントを確認してください。");
    static inline const QString kEndFailedText = QStringLiteral("接続を終了できませんでした。もう一度お試しください。");
    static inline const QString kTestFailedText =
        QStringLiteral("動作確認データを送れません。接続をやり直してください。");

    VududedScreenState(VududedRepository repository, AuthUser user, BridgeFactory bridges = {},
                       models::Clock clock = models::systemClock(), QObject* parent = nullptr);
    ~VududedScreenState() override;

    // The configuration AuthGate handed over last.
    void setRepository(VududedRepository repository);
    void setUser(AuthUser user);
    const AuthUser& user() const { return _user; }

    // The screen goes away: the self-test stops, the texts are released and the bridge is disposed; the
    // backend session is not ended (it lapses at its expiry).
    void dispose();
    bool isShown() const { return _shown; }

    // ---- Actions
    QCoro::Task<> _signOut();
    QCoro::Task<> _claimPairing();
    QCoro::Task<> _endVududedion();
    // Starts the self-test for the connection the view showed, or stops it.
    void _toggleAdapterTest(const models::PairingClaim& claim, LocalGameBridge* bridge);
    // The message for a refused claim.
    static QString _pairingMessage(RefusalKind refusal);

    // ---- What the views read
    bool isBusy() const { return _busy; }
    const std::optional<QString>& message() const { return _message; }
    const QString& codeInput() const { return _codeInput; }
    // The user edited the code field.
    void setCodeInput(const QString& text) { _codeInput = text; }
    const std::optional<models::PairingClaim>& claim() const { return _connection.currentClaim(); }
    LocalGameBridge* bridge() const { return _connection.bridge(); }
    bool isSelfTestRunning() const { return _connection.selfTest().isRunning(); }
    // Where the screen reads the time (the radar's trails age by it).
    const models::Clock& clock() const { return _clock; }
    ConnectionController& connection() { return _connection; }

Q_SIGNALS:
    void changed();
    // The account changed (AuthGate handed over another AuthUser).
    void userChanged();

private:
    void _rebuild() { Q_EMIT changed(); }
    static QString _claimFailureText(const ConnectionController::ClaimFailure& failure);

    QString _codeInput;
    bool _busy = false;
    std::optional<QString> _message;
    VududedRepository _repository;
    AuthUser _user;
    models::Clock _clock;
    ConnectionController _connection;
    bool _shown = true;
};
