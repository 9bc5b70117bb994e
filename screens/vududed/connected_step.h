#pragma once

#include "model/models.h"
#include "screens/vududed/radar/radar_picture.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <chrono>

class Button;
class Card;
class LiveText;
class LocalGameBridge;
class Metric;
class RadarView;
class TextLabel;
class VududedionPill;
class VududedScreenState;

// The view while a connection exists: which game, where adapters post, what arrived and what reached the
// backend, the link status, the errors, the self-test and the end of the connection. It keeps nothing of
// the bridge: it reads the bridge's values and changes only the widgets whose content changed. What the
// bridge announces is shown at most ten times a second: an adapter posting at a game's frame rate would
// otherwise cost a layout and a repaint per packet, which nobody can read that fast.
class ConnectedStep : public QWidget {
    Q_OBJECT

public:
    explicit ConnectedStep(VududedScreenState& state, QWidget* parent = nullptr);

    static constexpr auto kRenderInterval = std::chrono::milliseconds(100);

    // The connection to show (or none); listens to its bridge.
    void setConnection(const std::optional<models::PairingClaim>& claim, LocalGameBridge* bridge);
    // Screen state and bridge values into the widgets, at once.
    void render();
    // A render is due within kRenderInterval (the bridge announced a change).
    bool isRenderPending() const { return _renderSoon.isActive(); }

    // The address shown and copied: the room-snapshot address for Among Us, the position address otherwise.
    static QString adapterUrl(const models::PairingClaim& claim, const LocalGameBridge& bridge);
    // "x 1.50  /  y -0.25  /  z 0.00"
    static QString coordinates(const models::LocalPositionPacket& packet);
    // The first platform tip's title: the system the program runs on.
    static QString platformTipTitle();

private:
    QWidget* _buildSummary();
    QWidget* _buildBridgeCard();
    QWidget* _buildPositionCard();
    QWidget* _buildErrorCard();
    QWidget* _buildGuideCard();
    QWidget* _buildTestCard();
    QWidget* _buildRadarCard();
    // Hands the radar the bridge's newest reading, only when it is another one or its freshness changed.
    void _showRadar(const LocalGameBridge& bridge);

    VududedScreenState& _state;
    std::optional<models::PairingClaim> _claim;
    QPointer<LocalGameBridge> _bridge;
    QMetaObject::Connection _listening;
    // Armed by the first announcement after a render; the render comes when it runs out.
    QTimer _renderSoon;

    TextLabel* _gameName = nullptr;
    TextLabel* _status = nullptr;
    VududedionPill* _pill = nullptr;
    TextLabel* _url = nullptr;
    TextLabel* _adapter = nullptr;
    Button* _copy = nullptr;
    TextLabel* _listeningState = nullptr;
    LiveText* _coordinates = nullptr;
    Metric* _received = nullptr;
    Metric* _published = nullptr;
    Metric* _players = nullptr;
    Metric* _room = nullptr;
    Metric* _statusMetric = nullptr;
    Card* _errorCard = nullptr;
    TextLabel* _errorText = nullptr;
    Button* _testButton = nullptr;
    RadarView* _radar = nullptr;
    TextLabel* _radarAxes = nullptr;
    radar::Tracker _radarTracker;
    // The reading the radar shows: its sequence (none before the first) and whether it was fresh.
    struct RadarReading {
        std::optional<std::int64_t> sequence;
        bool fresh = false;
        bool operator==(const RadarReading&) const = default;
    };
    std::optional<RadarReading> _radarShows;
    TextLabel* _message = nullptr;
    Button* _end = nullptr;
};
