#include "screens/vududed/pairing_step.h"

#include "screens/vududed/connect_widgets.h"
#include "screens/vududed/vududed_screen_state.h"
#include "theme/theme.h"
#include "widgets/controls/button.h"
#include "widgets/display/badge.h"
#include "widgets/display/card.h"
#include "widgets/display/text_label.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

bool isAsciiLetterOrDigit(QChar c)
{
    return (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) || (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
           (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

// A numbered line of the guide: the number in a small filled circle, then the text.
QWidget* guideLine(const QString& number, const QString& text, QWidget* parent)
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    auto* line = new QWidget(parent);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(m.space.md);
    auto* badge = new Badge(Badge::Shape::Round, m.numberBadge, c.primary, line);
    badge->setText(number, theme::font(theme::text::bodySmall, theme::Weight::heaviest), c.onPrimary);
    row->addWidget(badge, 0, Qt::AlignTop);
    row->addWidget(new TextLabel(text, theme::font(theme::text::bodyMedium, theme::Weight::bold), c.onSurface,
                                 theme::lineHeight::list, line),
                   1);
    return line;
}

} // namespace

TextField::Edit PairingCodeFormatter::format(const TextField::Edit&, const TextField::Edit& proposed)
{
    QString kept;
    for (const QChar c : proposed.text) {
        if (isAsciiLetterOrDigit(c)) {
            kept += c.toUpper();
        }
    }
    kept.truncate(8);
    if (kept.size() > 4) {
        kept.insert(4, QLatin1Char('-'));
    }
    return {kept, static_cast<int>(kept.size())};
}

TextField::Edit processPairingCodeEdit(const TextField::Edit& previous, const TextField::Edit& proposed)
{
    TextField::Edit filtered;
    for (const QChar c : proposed.text) {
        if (isAsciiLetterOrDigit(c) || c == QLatin1Char('-')) {
            filtered.text += c;
        }
    }
    filtered.cursor = static_cast<int>(filtered.text.size());
    TextField::Edit formatted = PairingCodeFormatter::format(previous, filtered);
    formatted.text.truncate(9);
    formatted.cursor = std::min<int>(formatted.cursor, 9);
    return formatted;
}

PairingStep::PairingStep(VududedScreenState& state, QWidget* parent)
    : QWidget(parent)
    , _state(state)
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new Card(this);
    outer->addWidget(card);
    auto* columns = new QHBoxLayout(card);
    columns->setContentsMargins(m.space.x4l, m.space.x4l, m.space.x4l, m.space.x4l);
    columns->setSpacing(m.space.x4l);

    auto* left = new QVBoxLayout;
    left->setSpacing(m.space.lg);
    left->addWidget(new Eyebrow(QStringLiteral("STEP 01 / PAIRING"), card));
    left->addWidget(new TextLabel(QStringLiteral("スマートフォンと接続"),
                                  theme::font(theme::text::headlineLarge, theme::Weight::heaviest), c.onSurface, 0,
                                  card));
    left->addWidget(new TextLabel(QStringLiteral("PELTOアプリで近接VC募集の詳細を開き、「PELTO VUDUDEDで接続」から8桁の"
                                                 "コードを作成します。"),
                                  theme::font(theme::text::bodyMedium), c.muted, theme::lineHeight::relaxed, card));
    _code = new TextField(QStringLiteral("8桁の接続コード"), card);
    _code->setHint(QStringLiteral("AB12-CD34"));
    _code->setLeadingIcon(QStringLiteral("key"));
    _code->setTextFont(theme::font(theme::text::pairingCode, theme::Weight::heaviest, 3));
    _code->setInputProcessor(processPairingCodeEdit);
    _code->setInputMethodHints(Qt::ImhPreferUppercase | Qt::ImhNoPredictiveText | Qt::ImhLatinOnly);
    connect(_code, &TextField::userEdited, this, [this](const QString& text) { _state.setCodeInput(text); });
    connect(_code, &QLineEdit::returnPressed, this, [this] { _state._claimPairing(); });
    left->addWidget(_code);
    _message = new TextLabel(QString(), theme::font(theme::text::bodyMedium, theme::Weight::bold), c.error,
                             theme::lineHeight::message, card);
    left->addWidget(_message);
    _connect = new Button(Button::Kind::Filled, QStringLiteral("このPCを接続"), QStringLiteral("link"), card);
    _connect->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(_connect, &Button::clicked, this, [this] { _state._claimPairing(); });
    left->addWidget(_connect);
    left->addStretch();
    columns->addLayout(left, 1);

    // The guide: a rounded box with four numbered lines.
    auto* guide = new Card(card);
    guide->setFill(c.fieldFill);
    guide->setRadius(m.boxRadius);
    auto* lines = new QVBoxLayout(guide);
    lines->setContentsMargins(m.space.xxl, m.space.xxl, m.space.xxl, m.space.xxl);
    lines->setSpacing(m.space.lg);
    lines->addWidget(new TextLabel(QStringLiteral("接続前の確認"),
                                   theme::font(theme::text::titleMedium, theme::Weight::heavy), c.onSurface, 0, guide));
    lines->addWidget(guideLine(QStringLiteral("1"), QStringLiteral("スマートフォンで近接VCの募集に参加"), guide));
    lines->addWidget(guideLine(QStringLiteral("2"), QStringLiteral("PELTO VUDUDEDから8桁コードを作成"), guide));
    lines->addWidget(guideLine(QStringLiteral("3"), QStringLiteral("この画面へコードを入力"), guide));
    lines->addWidget(guideLine(QStringLiteral("4"), QStringLiteral("対応ゲームとアダプターを起動"), guide));
    lines->addStretch();
    columns->addWidget(guide, 1);
}

void PairingStep::render()
{
    const bool busy = _state.isBusy();
    _code->setTextQuietly(_state.codeInput());
    _code->setEnabled(!busy);
    _message->setText(_state.message().value_or(QString()));
    _message->setVisible(_state.message().has_value());
    _connect->setEnabled(!busy);
    _connect->setBusy(busy);
    // The field takes the focus once it can: when the step shows it may still wait for a running action.
    if (_focusWanted && _code->isEnabled()) {
        _focusWanted = false;
        _code->setFocus(Qt::OtherFocusReason);
    }
}

void PairingStep::focusCode()
{
    _focusWanted = true;
}
