#pragma once

#include "backend/auth_session.h"
#include "backend/vududed_repository.h"
#include "bridge/local_game_bridge.h"
#include "model/models.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>

// Everything the connect screen keeps: the pairing-code input, the current connection (a claim and its
// bridge, set and cleared together), the busy flag, the one message line and the self-test. It is the
// screen's private part, split out so that it can be tested without widgets: its members carry the screen's
// names. It lives as long as the screen, across AuthGate's hand-overs of a new repository and account, and
// reads them at every use. Every change of a field is followed by `changed`, on which the screen renders.
//
// No operation fails to its caller: every failure becomes `_message`. After each wait an operation changes
// state only while the screen is still shown.
class VududedScreenState : public QObject {
    Q_OBJECT

public:
    // Makes the bridge for a claim (tests choose the port and the clock).
    using BridgeFactory =
        std::function<std::unique_ptr<LocalGameBridge>(const models::PairingClaim&, const VududedRepository&)>;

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
    static constexpr auto kTestInterval = std::chrono::milliseconds(200);
    static constexpr double kTestStep = 0.12;
    static constexpr double kTurn = 6.283185307179586;

    VududedScreenState(VududedRepository repository, AuthUser user, BridgeFactory bridges = {},
                       models::Clock clock = models::systemClock(), QObject* parent = nullptr);
    ~VududedScreenState() override;

    // The configuration AuthGate handed over last.
    void setRepository(VududedRepository repository) { _repository = repository; }
    void setUser(AuthUser user);
    const AuthUser& user() const { return _user; }

    // The screen goes away: the self-test stops, the texts are released and the bridge is disposed; the
    // backend session is not ended (it lapses at its expiry).
    void dispose();
    bool isShown() const { return _shown; }

    // ---- Fields
    QString _codeInput;
    std::optional<models::PairingClaim> _claim;
    std::unique_ptr<LocalGameBridge> _bridge;
    bool _busy = false;
    std::optional<QString> _message;
    std::unique_ptr<QTimer> _testTimer;
    std::int64_t _testSequence;
    double _testAngle = 0.0;

    // ---- Operations
    QCoro::Task<> _signOut();
    QCoro::Task<> _claimPairing();
    static QString _pairingMessage(const ProcedureError& error);
    QCoro::Task<> _endVududedion();
    void _toggleAdapterTest(const models::PairingClaim& claim, LocalGameBridge* bridge);
    QCoro::Task<> _sendAdapterTestPacket(models::PairingClaim claim, QPointer<LocalGameBridge> bridge);

    // Self-test packets still on their way (each ends within a few seconds, answered or not).
    int testPacketsInFlight() const { return _testPacketsInFlight; }

    // ---- What the views read
    bool isBusy() const { return _busy; }
    const std::optional<QString>& message() const { return _message; }
    const QString& codeInput() const { return _codeInput; }
    // The user edited the code field.
    void setCodeInput(const QString& text) { _codeInput = text; }
    const std::optional<models::PairingClaim>& claim() const { return _claim; }
    LocalGameBridge* bridge() const { return _bridge.get(); }
    bool isSelfTestRunning() const { return _testTimer != nullptr; }
    // Where the screen reads the time (the radar's trails age by it).
    const models::Clock& clock() const { return _clock; }

Q_SIGNALS:
    void changed();
    // The account changed (AuthGate handed over another AuthUser).
    void userChanged();

private:
    void _rebuild() { Q_EMIT changed(); }

    VududedRepository _repository;
    AuthUser _user;
    BridgeFactory _bridges;
    models::Clock _clock;
    bool _shown = true;
    int _testPacketsInFlight = 0;
};
