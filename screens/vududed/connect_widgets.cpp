#include "screens/vududed/connect_widgets.h"

#include "theme/icons.h"
#include "theme/theme.h"
#include "widgets/display/icon_label.h"
#include "widgets/display/live_text.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QResizeEvent>

Eyebrow::Eyebrow(const QString& text, QWidget* parent)
    : TextLabel(text, theme::font(theme::text::bodySmall, theme::Weight::heavy, kLetterSpacing), theme::colors().accent,
                0, parent)
{
}

VududedionPill::VududedionPill(QWidget* parent)
    : QLabel(parent)
{
    setFont(theme::font(theme::text::labelLarge, theme::Weight::heavy));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // A label to screen readers, whose text is the status.
    QLabel::setText(_text());
}

QString VududedionPill::_text() const
{
    return _linked ? QStringLiteral("位置受信中") : QStringLiteral("ゲーム待ち");
}

void VududedionPill::setLinked(bool linked)
{
    if (linked == _linked) {
        return;
    }
    _linked = linked;
    QLabel::setText(_text());
    updateGeometry();
    update();
}

QSize VududedionPill::sizeHint() const
{
    const auto& m = theme::metrics();
    return {QFontMetrics(font()).horizontalAdvance(text()) + 2 * m.space.lg, m.pillHeight};
}

QSize VududedionPill::minimumSizeHint() const
{
    return sizeHint();
}

void VududedionPill::paintEvent(QPaintEvent*)
{
    const QColor color = _linked ? theme::colors().green : theme::colors().orange;
    QColor fill = color;
    fill.setAlphaF(0.13);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(fill);
    painter.drawRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
    painter.setPen(color);
    painter.setFont(font());
    painter.drawText(rect(), Qt::AlignCenter, text());
}

Metric::Metric(const QString& label, QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    // The label first: a screen reader reads the row in the order its parts were made.
    auto* name = new TextLabel(label, theme::font(theme::text::bodyMedium), theme::colors().muted, 0, this);
    name->setWordWrap(false);
    _value = new LiveText(theme::font(theme::text::bodyMedium, theme::Weight::bold), theme::colors().onSurface, this);
    _value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    _value->setBackground(theme::colors().cardFill);
    row->addWidget(name);
    row->addWidget(_value, 1);
}

void Metric::setValue(const QString& value)
{
    _value->setText(value);
}

QString Metric::value() const
{
    return _value->text();
}

PrivacyNotice::PrivacyNotice(QWidget* parent)
    : IconTextCard(new IconLabel(QStringLiteral("shield"), theme::metrics().iconSize, theme::colors().accent),
                   Qt::AlignTop, parent)
{
    const auto& m = theme::metrics();
    setPadding({m.space.xxl, m.space.xl, m.space.xxl, m.space.xl});
    addText(
        new TextLabel(kText, theme::font(theme::text::bodyMedium), theme::colors().muted, theme::lineHeight::relaxed));
}

WrapRow::WrapRow(int spacing, QWidget* parent)
    : QWidget(parent)
    , _spacing(spacing)
{
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

void WrapRow::addWidget(QWidget* child)
{
    child->setParent(this);
    _children.append(child);
    child->show();
    updateGeometry();
}

// Places the children left to right, starting a new line where the next one would not fit; returns the
// height used.
int WrapRow::_arrange(int width, bool apply) const
{
    int x = 0;
    int y = 0;
    int lineHeight = 0;
    for (QWidget* child : _children) {
        // A child with a maximum width wants exactly that much, where there is room.
        const int wanted = child->maximumWidth() < QWIDGETSIZE_MAX ? child->maximumWidth() : child->sizeHint().width();
        const int childWidth = std::min(wanted, width);
        const int childHeight =
            child->hasHeightForWidth() ? child->heightForWidth(childWidth) : child->sizeHint().height();
        if (x > 0 && x + childWidth > width) {
            x = 0;
            y += lineHeight + _spacing;
            lineHeight = 0;
        }
        if (apply) {
            child->setGeometry(x, y, childWidth, childHeight);
        }
        x += childWidth + _spacing;
        lineHeight = std::max(lineHeight, childHeight);
    }
    return y + lineHeight;
}

int WrapRow::heightForWidth(int width) const
{
    return _arrange(width, false);
}

QSize WrapRow::sizeHint() const
{
    int width = 0;
    for (QWidget* child : _children) {
        const int wanted = child->maximumWidth() < QWIDGETSIZE_MAX ? child->maximumWidth() : child->sizeHint().width();
        width += wanted + (width ? _spacing : 0);
    }
    return {width, heightForWidth(width)};
}

QSize WrapRow::minimumSizeHint() const
{
    return {0, 0};
}

void WrapRow::resizeEvent(QResizeEvent* event)
{
    _arrange(event->size().width(), true);
}
