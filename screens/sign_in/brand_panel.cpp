#include "screens/sign_in/brand_panel.h"

#include "theme/icons.h"
#include "theme/theme.h"
#include "widgets/display/text_label.h"

#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>

BrandPanel::BrandPanel(QWidget* parent)
    : QWidget(parent)
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(m.space.x7l, m.space.x6l, m.space.x6l, m.space.x6l);
    layout->setSpacing(0);
    layout->addStretch();

    auto* icon = new QLabel(this);
    icon->setPixmap(theme::programIcon(m.brandIcon, m.brandIconRadius, devicePixelRatioF()));
    icon->setFixedSize(m.brandIcon, m.brandIcon);
    icon->setAccessibleName(QStringLiteral("PELTO VARAREVのアイコン"));
    layout->addWidget(icon);
    layout->addSpacing(m.space.x3l);

    auto* name =
        new TextLabel(QStringLiteral("PELTO VARAREV"),
                      theme::font(theme::text::displaySmall, theme::Weight::heaviest, 1.5), c.onSurface, 0, this);
    layout->addWidget(name);
    layout->addSpacing(m.space.xl);

    auto* promise = new TextLabel(QStringLiteral("ゲームの位置を、\nPELTOの近接VCへ。"),
                                  theme::font(theme::text::brandHeadline, theme::Weight::heavy), c.onSurface,
                                  theme::lineHeight::brandHeadline, this);
    layout->addWidget(promise);
    layout->addSpacing(m.space.xxl);

    auto* note = new TextLabel(
        QStringLiteral("音声・GPS・ゲームのログイン情報は扱いません。\n同じPELTOアカウントだけが接続できます。"),
        theme::font(theme::text::bodyLarge), c.brandText, theme::lineHeight::brandNote, this);
    layout->addWidget(note);
    layout->addStretch();
}

void BrandPanel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QLinearGradient gradient(rect().topLeft(), rect().bottomRight());
    gradient.setColorAt(0, theme::colors().brandGradientStart);
    gradient.setColorAt(1, theme::colors().brandGradientEnd);
    painter.fillRect(rect(), gradient);
}
