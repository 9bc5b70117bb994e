#include "dialogs/usage_guide_dialog.h"

#include "base/async.h"
#include "theme/icons.h"
#include "theme/theme.h"
#include "widgets/controls/button.h"
#include "widgets/controls/scroll_page.h"
#include "widgets/display/badge.h"
#include "widgets/display/icon_text_card.h"
#include "widgets/display/text_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace {

// One step: its icon in a round badge, the numbered title and the body.
QWidget* stepPanel(int number, const UsageGuideDialog::Step& step, QWidget* parent)
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    auto* badge = new Badge(Badge::Shape::Round, m.stepBadge, c.primaryContainer);
    badge->setIcon(QString::fromLatin1(step.icon), m.iconSize, c.onPrimaryContainer);
    auto* panel = new IconTextCard(badge, Qt::AlignTop, parent);
    panel->setRadius(m.boxRadius);
    panel->setFill(c.fieldFill);
    panel->setBorder(c.cardBorder);
    panel->setPadding({m.space.lg, m.space.lg, m.space.xl, m.space.lg});
    panel->setSpacing(m.space.lg);
    panel->setTextSpacing(m.space.xs);
    panel->addText(new TextLabel(QStringLiteral("%1. %2").arg(number).arg(step.title),
                                 theme::font(theme::text::titleMedium, theme::Weight::heavy), c.onSurface));
    panel->addText(new TextLabel(step.body, theme::font(theme::text::bodyMedium), c.muted, theme::lineHeight::step));
    return panel;
}

} // namespace

const std::array<UsageGuideDialog::Step, 6>& UsageGuideDialog::steps()
{
    static const std::array<Step, 6> table{{
        {"download", QStringLiteral("ダウンロードは通常1個だけ"),
         QStringLiteral(
             "MacならMac版、WindowsならWindows版だけでOKです。Adapter SDKはゲーム連携を開発・改造する人だけが"
             "使います。")},
        {"smartphone", QStringLiteral("スマートフォンで接続コードを作る"),
         QStringLiteral(
             "PELTOで近接VCの募集詳細を開き、「PELTO VUDUDEDで接続」から8桁のコードを作ります。募集の主催者か"
             "承認済み参加者だけが作成できます。")},
        {"login", QStringLiteral("スマホと同じ方法でログイン"),
         QStringLiteral(
             "Apple・Google・Discord・メールアドレスから、スマートフォン版PELTOで登録した方法を選びます。外部サー"
             "ビスを選ぶとブラウザが開き、完了後にVUDUDEDへ戻ります。")},
        {"password", QStringLiteral("8桁コードでPCを接続"),
         QStringLiteral(
             "スマートフォンに表示されたAB12-CD34形式のコードをPCへ入力します。接続コードは一度だけ使え、10分で"
             "期限切れになります。")},
        {"sports_esports", QStringLiteral("まずゲームなしで接続を確認"),
         QStringLiteral(
             "「ゲームなしで動作確認」を押し、「位置受信中」になればスマートフォンとVUDUDEDの初期設定は成功です。"
             "この段階では実ゲームとはまだ接続していません。")},
        {"cable", QStringLiteral("実ゲームは同じPCでアダプターを起動"),
         QStringLiteral(
             "R.E.P.O.はWindows版VUDUDED・ゲーム・BepInEx専用アダプターを同じWindows PCで起動し、ゲーム内VCを"
             "OFFにします。Mac版は現在、内蔵テストとCustom Adapter SDKの接続試験用です。R.E.P.O.アダプターは実機"
             "試験中で、一般向けZIPにはまだ同梱されていません。")},
    }};
    return table;
}

UsageGuideDialog::UsageGuideDialog(QWidget* parent)
    : QDialog(parent)
{
    const auto& c = theme::colors();
    setWindowTitle(kTitle);
    setAccessibleName(kTitle);
    setMaximumSize(kMaximumSize);
    // As large as it may be, within the window it opens over, leaving some of the window around it.
    const QSize available = parent ? parent->window()->size() - kWindowMargin : kMaximumSize;
    resize(kMaximumSize.boundedTo(available.expandedTo(kSmallestSize)));

    const auto& m = theme::metrics();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(m.cardPadding());
    layout->setSpacing(m.space.lg);

    // Header: title and subtitle, the close button at the right. Always in view.
    auto* header = new QHBoxLayout;
    auto* titles = new QVBoxLayout;
    titles->setSpacing(m.space.xxs);
    titles->addWidget(
        new TextLabel(kTitle, theme::font(theme::text::titleLarge, theme::Weight::heavy), c.onSurface, 0, this));
    titles->addWidget(new TextLabel(kSubtitle, theme::font(theme::text::bodyMedium), c.muted, 0, this));
    header->addLayout(titles, 1);
    auto* close = new Button(Button::Kind::Icon, QString(), QStringLiteral("close"), this);
    close->setToolTip(QStringLiteral("閉じる"));
    connect(close, &Button::clicked, this, &QDialog::reject);
    header->addWidget(close, 0, Qt::AlignTop);
    layout->addLayout(header);

    // The steps scroll when the dialog is short.
    auto* list = new QWidget;
    auto* steps = new QVBoxLayout(list);
    steps->setContentsMargins(0, 0, 0, 0);
    steps->setSpacing(m.space.md);
    int number = 0;
    for (const Step& step : UsageGuideDialog::steps()) {
        steps->addWidget(stepPanel(++number, step, list));
    }
    steps->addStretch();
    layout->addWidget(new ScrollPage(list, this), 1);

    auto* done = new Button(Button::Kind::Filled, QStringLiteral("わかった"), QString(), this);
    done->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(done, &Button::clicked, this, &QDialog::accept);
    layout->addWidget(done);
    done->setFocus();
}

void UsageGuideDialog::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), theme::colors().cardFill);
}

QCoro::Task<> showPeltoVududedUsageGuide(QWidget* screen)
{
    QWidget* window = screen ? screen->window() : nullptr;
    auto* dialog = new UsageGuideDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    auto closed = std::make_shared<async::Completion<bool>>();
    QObject::connect(dialog, &QDialog::finished, [closed] { closed->setValue(true); });
    QObject::connect(dialog, &QObject::destroyed, [closed] { closed->setValue(true); });
    dialog->open();
    co_await *closed;
}
