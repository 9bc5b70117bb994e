#include "screens/sign_in/provider_button.h"

#include "theme/icons.h"
#include "theme/theme.h"

#include <QPainter>

namespace {

// The mark's left edge, from the button's.
constexpr int kMarkInset = 18;
constexpr int kPreferredWidth = 320;

} // namespace

void LetterLogo::paint(QPainter& painter, const QPointF& topLeft) const
{
    painter.save();
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(theme::font(theme::text::letterMark, theme::Weight::heaviest));
    painter.setPen(color);
    painter.drawText(QRectF(topLeft, QSizeF(kBox, kBox)), Qt::AlignCenter, QString(letter));
    painter.restore();
}

ProviderButton::ProviderButton(const QString& label, const QColor& foreground, const QColor& background,
                               std::optional<QColor> borderColor, Mark mark, QWidget* parent)
    : Button(Kind::Outlined, label, QString(), parent)
    , _mark(std::move(mark))
{
    const auto& m = theme::metrics();
    // Without a border colour the outline has the fill's colour.
    setColors(background, foreground, borderColor.value_or(background));
    setDisabledFade(0.45, 0.55);
    setRadius(m.controlRadius);
    setMinimumHeight(m.methodButtonHeight);
    setFont(theme::font(theme::text::bodyLarge, theme::Weight::heavy));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize ProviderButton::sizeHint() const
{
    return {kPreferredWidth, theme::metrics().methodButtonHeight};
}

QSize ProviderButton::minimumSizeHint() const
{
    return sizeHint();
}

void ProviderButton::paintContent(QPainter& painter, const QRectF& box, const QColor& content)
{
    // The mark fades with the text when the button is disabled.
    painter.save();
    painter.setOpacity(isEnabled() ? 1.0 : disabledContentOpacity());
    const qreal top = box.center().y();
    if (const auto* icon = std::get_if<IconMark>(&_mark)) {
        const int size = theme::metrics().markSize;
        painter.drawPixmap(QPointF(box.left() + kMarkInset, top - size / 2.0),
                           theme::icon(icon->name, size, icon->color, devicePixelRatioF()));
    } else {
        const auto& letter = std::get<LetterLogo>(_mark);
        letter.paint(painter, QPointF(box.left() + kMarkInset, top - LetterLogo::kBox / 2.0));
    }
    painter.restore();
    painter.setPen(content);
    painter.setFont(font());
    painter.drawText(box, Qt::AlignCenter, text());
}
