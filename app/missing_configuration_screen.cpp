/*
 * Builds a fixed notice once, in the constructor: a card with an icon, a heading and a body text,
 * one below the other. Colors, fonts and distances come from the theme and are read only here, so
 * a later change of theme values does not reach a notice already built.
 */
#include "app/missing_configuration_screen.h"

#include "theme/theme.h"
#include "widgets/display/card.h"
#include "widgets/display/icon_label.h"
#include "widgets/display/text_label.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

MissingConfigurationScreen::MissingConfigurationScreen(QWidget* parent)
    : QWidget(parent)
{
    const auto& c = theme::colors();
    const auto& m = theme::metrics();
    auto* card = new Card(this);
    // At most 620 wide, and the window is never narrower than 900.
    card->setFixedWidth(m.noticeCardWidth);
    auto* content = new QVBoxLayout(card);
    content->setContentsMargins(m.space.x5l, m.space.x5l, m.space.x5l, m.space.x5l);
    content->setSpacing(m.space.lg);

    auto* icon = new IconLabel(QStringLiteral("build"), m.noticeIcon, c.accent, card);
    // The icon has no text of its own, so assistive technology is given this name to read.
    icon->setAccessibleName(QStringLiteral("ビルド"));
    content->addWidget(icon, 0, Qt::AlignHCenter);

    auto* heading =
        new TextLabel(kHeading, theme::font(theme::text::headlineSmall, theme::Weight::heavy), c.onSurface, 0, card);
    heading->setAlignment(Qt::AlignCenter);
    content->addWidget(heading);

    auto* body =
        new TextLabel(kBody, theme::font(theme::text::bodyLarge), c.onSurfaceVariant, theme::lineHeight::relaxed, card);
    body->setAlignment(Qt::AlignCenter);
    content->addWidget(body);

    // Made without a parent, as addLayout below hands it to the outer layout. Equal stretches on
    // both sides center the card across, and those of the outer layout center it vertically.
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(card);
    row->addStretch();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(m.space.x4l, m.space.x4l, m.space.x4l, m.space.x4l);
    layout->addStretch();
    layout->addLayout(row);
    layout->addStretch();
}
