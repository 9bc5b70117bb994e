/*
 * Builds the signed-in user's page once and afterwards only updates it. The constructor creates
 * the state object, the header, both steps and the privacy notice, then connects the state's
 * signals and renders for the first time. After that, buttons act on the state, the state emits
 * `changed`, and `_render` brings the widgets in line with it. Both steps exist for the screen's
 * whole life, and the render shows one of them depending on whether the state has a claim and a
 * bridge. Calls from the owner, such as a new account or the dispose step, are passed straight to
 * the state.
 */
#include "screens/vududed/vududed_screen.h"

#include "dialogs/usage_guide_dialog.h"
#include "model/adapters.h"
#include "screens/vududed/connect_widgets.h"
#include "screens/vududed/connected_step.h"
#include "screens/vududed/pairing_step.h"
#include "theme/icons.h"
#include "theme/theme.h"
#include "widgets/controls/button.h"
#include "widgets/controls/scroll_page.h"
#include "widgets/display/text_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace {

// The bar across the top, with a thin line under it.
class HeaderBar : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), theme::colors().pageBackground);
        // The line is the widget's last pixel row: in a bar 57 high it is drawn at y = 56, over
        // the fill.
        painter.fillRect(QRect(0, height() - 1, width(), 1), theme::colors().divider);
    }
};

} // namespace

// The state comes first because `_buildHeader` reads the account through it, and the widgets come
// before the first render, which uses them without null checks.
VududedScreen::VududedScreen(VududedRepository repository, AuthUser user, QWidget* parent,
                             VududedScreenState::BridgeFactory bridges, models::Clock clock)
    : QWidget(parent)
    , _state(new VududedScreenState(repository, std::move(user), std::move(bridges), std::move(clock), this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(_buildHeader());

    // The body: centred, at most 1100 wide, scrolling when it does not fit.
    auto* body = new QWidget;
    const auto& m = theme::metrics();
    auto* centring = new QHBoxLayout(body);
    centring->setContentsMargins(m.space.xxl, m.space.x3l, m.space.xxl, m.space.x4l);
    auto* content = new QWidget(body);
    content->setMaximumWidth(kMaxBodyWidth);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(m.space.xl);
    _pairing = new PairingStep(*_state, content);
    _connected = new ConnectedStep(*_state, content);
    column->addWidget(_pairing);
    column->addWidget(_connected);
    column->addWidget(new PrivacyNotice(content));
    // Spare height goes below everything.
    column->addStretch(1);
    // The content has the only stretch factor, so it grows first; what its maximum refuses goes to
    // the two sides. With 1400 pixels inside the margins it gets 1100 and each side 150.
    centring->addStretch(0);
    centring->addWidget(content, 1);
    centring->addStretch(0);
    layout->addWidget(new ScrollPage(body, this), 1);

    connect(_state, &VududedScreenState::changed, this, &VududedScreen::_render);
    // An account change does not emit `changed`, so the label is updated here without a full
    // render.
    connect(_state, &VududedScreenState::userChanged, this, [this] { _user->setText(userLabel()); });
    _render();
}

QWidget* VududedScreen::_buildHeader()
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    auto* header = new HeaderBar(this);
    auto* row = new QHBoxLayout(header);
    // The line under the bar takes the last pixel of the padding below.
    row->setContentsMargins(m.space.xxl, m.space.md, m.space.xxl, m.space.md + 1);
    row->setSpacing(m.space.md);
    auto* icon = new QLabel(header);
    icon->setPixmap(theme::programIcon(m.headerIcon, m.iconRadius, devicePixelRatioF()));
    icon->setFixedSize(m.headerIcon, m.headerIcon);
    icon->setAccessibleName(QStringLiteral("PELTO VARAREVのアイコン"));
    row->addWidget(icon);
    auto* name =
        new TextLabel(QStringLiteral("PELTO VARAREV"),
                      theme::font(theme::text::titleMedium, theme::Weight::heaviest, 0.8), c.onSurface, 0, header);
    name->setWordWrap(false);
    row->addWidget(name);
    // The version is passed with its length, so the conversion does not depend on a terminating
    // zero.
    auto* version = new TextLabel(
        QString::fromUtf8(models::kConnectorVersion.data(), static_cast<qsizetype>(models::kConnectorVersion.size())),
        theme::font(theme::text::bodySmall), c.muted, 0, header);
    version->setWordWrap(false);
    row->addWidget(version, 0, Qt::AlignVCenter);
    // Takes the spare width, which pushes the guide, the account and sign-out to the right edge.
    row->addStretch(1);
    auto* guide = new Button(Button::Kind::Text, QStringLiteral("使い方"), QStringLiteral("help"), header);
    connect(guide, &Button::clicked, this, [this] { showPeltoVududedUsageGuide(this); });
    row->addWidget(guide);
    _user = new TextLabel(userLabel(), theme::font(theme::text::bodyMedium, theme::Weight::bold), c.onSurfaceVariant, 0,
                          header);
    _user->setWordWrap(false);
    row->addWidget(_user);
    _signOut = new Button(Button::Kind::Text, QStringLiteral("ログアウト"), QStringLiteral("logout"), header);
    // The returned task is dropped: the coroutine is already running and goes on after the click
    // handler returns.
    connect(_signOut, &Button::clicked, this, [this] { _state->_signOut(); });
    row->addWidget(_signOut);
    return header;
}

QString VududedScreen::userLabel() const
{
    const auto& email = _state->user().email;
    // A missing address and an empty one are treated alike, so the header never shows a blank
    // account.
    return email && !email->isEmpty() ? *email : QStringLiteral("PELTOユーザー");
}

void VududedScreen::setRepository(VududedRepository repository)
{
    _state->setRepository(repository);
}

void VududedScreen::setUser(AuthUser user)
{
    _state->setUser(std::move(user));
}

void VududedScreen::dispose()
{
    _state->dispose();
}

// Runs on each `changed`, so it must stay cheap and must not depend on what exactly changed.
void VududedScreen::_render()
{
    // While a claim or an ending is awaited, sign-out stays disabled so that it cannot start in
    // the middle of it.
    _signOut->setEnabled(!_state->isBusy());
    const bool connected = _state->claim().has_value() && _state->bridge();
    _connected->setConnection(_state->claim(), _state->bridge());
    // The flag starts as true, so the first render without a connection enters here and hides the
    // connected step. Later renders enter only on a switch, which keeps the code field from taking
    // the focus again at each change.
    if (connected != _showingConnection) {
        _showingConnection = connected;
        _pairing->setVisible(!connected);
        _connected->setVisible(connected);
        if (!connected) {
            _pairing->focusCode();
        }
    }
    _pairing->render();
    _connected->render();
}
