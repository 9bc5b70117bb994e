#include "screens/vududed/connected_step.h"

#include "bridge/local_game_bridge.h"
#include "screens/vududed/connect_widgets.h"
#include "screens/vududed/radar/radar_view.h"
#include "screens/vududed/vududed_screen_state.h"
#include "theme/theme.h"
#include "widgets/controls/button.h"
#include "widgets/display/badge.h"
#include "widgets/display/card.h"
#include "widgets/display/icon_label.h"
#include "widgets/display/icon_text_card.h"
#include "widgets/display/live_text.h"
#include "widgets/display/text_label.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

QVBoxLayout* cardColumn(Card* card, int spacing)
{
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(theme::metrics().cardPadding());
    column->setSpacing(spacing);
    return column;
}

// A tip for one platform: its icon, a bold title and a text, in a box of its own width.
QWidget* platformTip(const QString& iconName, const QString& title, const QString& text, QWidget* parent)
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    auto* tip = new IconTextCard(new IconLabel(iconName, m.iconSize, c.accent), Qt::AlignTop, parent);
    tip->setFill(c.fieldFill);
    tip->setRadius(m.boxRadius);
    tip->setPadding(m.boxPadding());
    tip->setSpacing(m.space.md);
    tip->setMaximumWidth(m.platformTipWidth);
    tip->setMinimumWidth(0);
    tip->addText(new TextLabel(title, theme::font(theme::text::bodyMedium, theme::Weight::bold), c.onSurface));
    tip->addText(new TextLabel(text, theme::font(theme::text::bodySmall), c.muted, theme::lineHeight::step));
    tip->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    tip->resize(m.platformTipWidth, tip->heightForWidth(m.platformTipWidth));
    return tip;
}

void setVisibleIfChanged(QWidget* widget, bool visible)
{
    if (widget->isVisibleTo(widget->parentWidget()) != visible) {
        widget->setVisible(visible);
    }
}

} // namespace

QString ConnectedStep::adapterUrl(const models::PairingClaim& claim, const LocalGameBridge& bridge)
{
    return claim.gameSlug() == models::kAmongUsGameSlug ? bridge.roomSnapshotEndpoint() : bridge.endpoint();
}

QString ConnectedStep::coordinates(const models::LocalPositionPacket& packet)
{
    // Fixed-point with two decimals, the same on every system whatever its locale.
    const auto fixed = [](double value) { return QString::number(value, 'f', 2); };
    return QStringLiteral("x %1  /  y %2  /  z %3").arg(fixed(packet.x()), fixed(packet.y()), fixed(packet.z()));
}

QString ConnectedStep::platformTipTitle()
{
#if defined(Q_OS_MACOS)
    return QStringLiteral("このMac版");
#elif defined(Q_OS_WIN)
    return QStringLiteral("このWindows版");
#else
    return QStringLiteral("このLinux版");
#endif
}

ConnectedStep::ConnectedStep(VududedScreenState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
{
    _renderSoon.setSingleShot(true);
    _renderSoon.setInterval(kRenderInterval);
    connect(&_renderSoon, &QTimer::timeout, this, &ConnectedStep::render);
    const auto& m = theme::metrics();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(m.space.xl);
    column->addWidget(_buildSummary());
    auto* row = new QHBoxLayout;
    row->setSpacing(m.space.xl);
    row->addWidget(_buildBridgeCard(), 3);
    row->addWidget(_buildPositionCard(), 2);
    column->addLayout(row);
    column->addWidget(_buildRadarCard());
    column->addWidget(_buildErrorCard());
    column->addWidget(_buildGuideCard());
    column->addWidget(_buildTestCard());
    _message = new TextLabel(QString(), theme::font(theme::text::bodyMedium, theme::Weight::bold),
                             theme::colors().error, theme::lineHeight::message, this);
    column->addWidget(_message);
    _end = new Button(Button::Kind::Outlined, QStringLiteral("接続を終了"), QStringLiteral("link_off"), this);
    connect(_end, &Button::clicked, this, [this] { _state._endVududedion(); });
    column->addWidget(_end, 0, Qt::AlignRight);
}

QWidget* ConnectedStep::_buildSummary()
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    QColor tileFill = c.accent;
    tileFill.setAlphaF(0.13);
    auto* tile = new Badge(Badge::Shape::Tile, m.largeTile, tileFill);
    tile->setIcon(QStringLiteral("sports_esports"), m.largeTileIcon, c.accent);
    auto* card = new IconTextCard(tile, Qt::AlignVCenter, this);
    card->setSpacing(m.space.xl);
    card->addText(new Eyebrow(QStringLiteral("PELTO VARAREV")));
    _gameName = new TextLabel(QString(), theme::font(theme::text::headlineSmall, theme::Weight::heaviest), c.onSurface);
    card->addText(_gameName);
    _status = new TextLabel(QString(), theme::font(theme::text::bodyMedium), c.muted);
    card->addText(_status);
    _pill = new VududedionPill;
    card->setTrailing(_pill);
    return card;
}

QWidget* ConnectedStep::_buildBridgeCard()
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    auto* card = new Card(this);
    auto* column = cardColumn(card, m.space.md);
    column->addWidget(new Eyebrow(QStringLiteral("LOCAL GAME ADAPTER"), card));
    column->addWidget(new TextLabel(QStringLiteral("ゲームアダプター受付"),
                                    theme::font(theme::text::titleLarge, theme::Weight::heavy), c.onSurface, 0, card));
    _url = new TextLabel(QString(), theme::monospaceFont(theme::text::address, theme::Weight::semiBold), c.accent, 0,
                         card);
    _url->setSelectable(true);
    column->addWidget(_url);
    _adapter = new TextLabel(QString(), theme::font(theme::text::bodyMedium), c.muted, 0, card);
    column->addWidget(_adapter);
    auto* row = new QHBoxLayout;
    row->setSpacing(m.space.lg);
    _copy = new Button(Button::Kind::Outlined, QStringLiteral("URLをコピー"), QStringLiteral("content_copy"), card);
    connect(_copy, &Button::clicked, this, [this] {
        if (_claim && _bridge) {
            QGuiApplication::clipboard()->setText(adapterUrl(*_claim, *_bridge));
        }
    });
    row->addWidget(_copy);
    _listeningState =
        new TextLabel(QString(), theme::font(theme::text::bodyMedium, theme::Weight::bold), c.green, 0, card);
    _listeningState->setWordWrap(false);
    row->addWidget(_listeningState);
    row->addStretch();
    column->addLayout(row);
    column->addStretch();
    return card;
}

QWidget* ConnectedStep::_buildPositionCard()
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    auto* card = new Card(this);
    auto* column = cardColumn(card, m.space.md);
    column->addWidget(new Eyebrow(QStringLiteral("LIVE POSITION"), card));
    _coordinates = new LiveText(theme::font(theme::text::titleLarge, theme::Weight::heavy), c.onSurface, card);
    _coordinates->setBackground(c.cardFill);
    column->addWidget(_coordinates);
    _received = new Metric(QStringLiteral("受信"), card);
    _published = new Metric(QStringLiteral("送信"), card);
    _players = new Metric(QStringLiteral("参加者"), card);
    _room = new Metric(QStringLiteral("部屋"), card);
    _statusMetric = new Metric(QStringLiteral("状態"), card);
    for (Metric* metric : {_received, _published, _players, _room, _statusMetric}) {
        column->addWidget(metric);
    }
    column->addStretch();
    return card;
}

QWidget* ConnectedStep::_buildRadarCard()
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    auto* card = new Card(this);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(m.cardPadding());
    row->setSpacing(m.space.x4l);
    _radar = new RadarView(card);
    row->addWidget(_radar, 0, Qt::AlignTop);
    auto* column = new QVBoxLayout;
    column->setSpacing(m.space.md);
    column->addWidget(new Eyebrow(QStringLiteral("LIVE RADAR"), card));
    column->addWidget(new TextLabel(QStringLiteral("周囲のプレイヤー"),
                                    theme::font(theme::text::titleLarge, theme::Weight::heavy), c.onSurface, 0, card));
    _radarAxes = new TextLabel(QString(), theme::font(theme::text::bodyMedium, theme::Weight::bold), c.accent, 0, card);
    column->addWidget(_radarAxes);
    column->addWidget(new TextLabel(QStringLiteral("中央が自分で、扇形は向いている方向です。薄い点は死亡、白抜きの点は"
                                                   "切断中のプレイヤー、線は直近2秒の動きです。点線の輪の数字は、中心"
                                                   "からの距離をゲーム内の単位で示します。"),
                                    theme::font(theme::text::bodyMedium), c.muted, theme::lineHeight::relaxed, card));
    column->addStretch();
    row->addLayout(column, 1);
    return card;
}

void ConnectedStep::_showRadar(const LocalGameBridge& bridge)
{
    const auto& packet = bridge.latestPacket();
    const RadarReading reading{packet ? std::optional(packet->sequence()) : std::nullopt, bridge.hasFreshPacket()};
    if (reading == _radarShows) {
        return;
    }
    _radarShows = reading;
    if (!packet) {
        _radarTracker.lose(radar::Picture::State::waiting);
    } else if (!reading.fresh) {
        _radarTracker.lose(radar::Picture::State::stale);
    } else {
        _radarTracker.take(bridge.latestRoomSnapshot(), *packet, _state.clock()());
    }
    _radar->setPicture(_radarTracker.picture());
}

QWidget* ConnectedStep::_buildErrorCard()
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    auto* card = new IconTextCard(new IconLabel(QStringLiteral("error"), m.iconSize, c.error), Qt::AlignTop, this);
    card->setBorder(c.error);
    card->setPadding({m.space.xxl, m.space.lg, m.space.xxl, m.space.lg});
    card->setSpacing(m.space.md);
    _errorText = new TextLabel(QString(), theme::font(theme::text::bodyMedium, theme::Weight::bold), c.error,
                               theme::lineHeight::body);
    card->addText(_errorText);
    card->hide();
    _errorCard = card;
    return _errorCard;
}

QWidget* ConnectedStep::_buildGuideCard()
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    auto* card = new Card(this);
    auto* column = cardColumn(card, m.space.lg);
    auto* heading = new QHBoxLayout;
    heading->setSpacing(m.space.md);
    heading->addWidget(new IconLabel(QStringLiteral("cable"), m.iconSize, c.accent, card));
    heading->addWidget(new TextLabel(QStringLiteral("ゲームと接続するには"),
                                     theme::font(theme::text::titleMedium, theme::Weight::heavy), c.onSurface, 0, card),
                       1);
    column->addLayout(heading);
    column->addWidget(new TextLabel(QStringLiteral("VUDUDEDはゲームと同じPCで動くアダプターから位置を受け取ります。別の"
                                                   "PCにあるゲームへ直接つなぐ機能ではありません。"),
                                    theme::font(theme::text::bodyMedium), c.muted, theme::lineHeight::relaxed, card));
    auto* tips = new WrapRow(m.space.md, card);
    tips->addWidget(
        platformTip(QStringLiteral("laptop"), platformTipTitle(),
                    QStringLiteral("「ゲームなしで動作確認」とCustom Adapter SDKの接続試験に対応。R.E.P.O.の実"
                                   "ゲーム連携は現在Windowsで試験中です。"),
                    tips));
    tips->addWidget(
        platformTip(QStringLiteral("window"), QStringLiteral("R.E.P.O. / Windows"),
                    QStringLiteral("Windows版VUDUDED・R.E.P.O.・BepInEx専用アダプターを同じWindows PCで起動しま"
                                   "す。二重音声を防ぐためゲーム内VCはOFFにします。"),
                    tips));
    column->addWidget(tips);
    column->addWidget(new TextLabel(
        QStringLiteral("R.E.P.O.専用アダプターは実機試験中で、現在の一般向けVUDUDED ZIPにはまだ"
                       "同梱されていません。"),
        theme::font(theme::text::bodyMedium, theme::Weight::bold), c.error, theme::lineHeight::body, card));
    return card;
}

QWidget* ConnectedStep::_buildTestCard()
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    QColor tileFill = c.orange;
    tileFill.setAlphaF(0.15);
    auto* tile = new Badge(Badge::Shape::Tile, m.smallTile, tileFill);
    tile->setIcon(QStringLiteral("science"), m.smallTileIcon, c.orange);
    auto* card = new IconTextCard(tile, Qt::AlignVCenter, this);
    card->setPadding({m.space.x3l, m.space.xl, m.space.x3l, m.space.xl});
    card->setSpacing(m.space.xl);
    card->addText(new TextLabel(QStringLiteral("ゲームなしで動作確認"),
                                theme::font(theme::text::titleMedium, theme::Weight::bold), c.onSurface));
    card->addText(new TextLabel(QStringLiteral("VUDUDEDが円形のテスト座標を送ります。実ゲーム連携ではなく、最初の接続"
                                               "確認専用です。"),
                                theme::font(theme::text::bodyMedium), c.muted, theme::lineHeight::body));
    _testButton = new Button(Button::Kind::Filled, QStringLiteral("テスト開始"), QStringLiteral("play_arrow"));
    connect(_testButton, &Button::clicked, this, [this] {
        if (_claim && _bridge) {
            _state._toggleAdapterTest(*_claim, _bridge);
        }
    });
    card->setTrailing(_testButton);
    return card;
}

void ConnectedStep::setConnection(const std::optional<models::PairingClaim>& claim, LocalGameBridge* bridge)
{
    if (bridge == _bridge && claim.has_value() == _claim.has_value()) {
        return;
    }
    disconnect(_listening);
    _claim = claim;
    _bridge = bridge;
    // A new connection starts a new radar: no trail or scale of the last one.
    const radar::Plane plane = radar::planeFor(_claim ? _claim->gameSlug() : std::string());
    _radarTracker = radar::Tracker(plane);
    _radarShows.reset();
    _radarAxes->setText(radar::planeCaption(plane));
    if (_bridge) {
        _listening = connect(_bridge, &LocalGameBridge::changed, this, [this] {
            if (!_renderSoon.isActive()) {
                _renderSoon.start();
            }
        });
    }
    render();
}

void ConnectedStep::render()
{
    _renderSoon.stop();
    const bool running = _state.isSelfTestRunning();
    _testButton->setText(running ? QStringLiteral("テスト停止") : QStringLiteral("テスト開始"));
    _testButton->setIconName(running ? QStringLiteral("stop") : QStringLiteral("play_arrow"));
    _message->setText(_state.message().value_or(QString()));
    setVisibleIfChanged(_message, _state.message().has_value());
    _end->setEnabled(!_state.isBusy());
    if (!_claim || !_bridge) {
        return;
    }
    const LocalGameBridge& bridge = *_bridge;
    const auto& c = theme::colors();
    _gameName->setText(QString::fromStdString(_claim->gameName()));
    const QString status = bridge.statusLabel();
    _status->setText(status);
    _pill->setLinked(bridge.isGameLinked());
    _url->setText(adapterUrl(*_claim, bridge));
    _adapter->setText(QStringLiteral("アダプター: ") + QString::fromStdString(_claim->adapterId()));
    const bool listening = bridge.isRunning();
    _listeningState->setText(listening ? QStringLiteral("受付中") : QStringLiteral("停止中"));
    _listeningState->setColor(listening ? c.green : c.orange);

    const auto& packet = bridge.latestPacket();
    _coordinates->setText(packet ? coordinates(*packet) : QStringLiteral("待機中"));
    _received->setValue(QString::number(bridge.acceptedCount()) + QStringLiteral(" packet"));
    _published->setValue(QString::number(bridge.publishedCount()) + QStringLiteral(" packet"));
    const auto& snapshot = bridge.latestRoomSnapshot();
    setVisibleIfChanged(_players, snapshot.has_value());
    if (snapshot) {
        _players->setValue(QString::number(snapshot->players().size()) + QStringLiteral("人"));
    }
    const bool hasLobby = snapshot && snapshot->lobby();
    setVisibleIfChanged(_room, hasLobby);
    if (hasLobby) {
        _room->setValue(QString::fromStdString(snapshot->lobby()->code() + " / " + snapshot->lobby()->region()));
    }
    _statusMetric->setValue(status);
    _showRadar(bridge);
    const auto& error = bridge.lastError();
    setVisibleIfChanged(_errorCard, error.has_value());
    if (error) {
        _errorText->setText(*error);
    }
}
