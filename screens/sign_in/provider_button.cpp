#include "screens/sign_in/provider_button.h"

#include "theme/theme.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

using namespace std::chrono_literals;

namespace {

constexpr int kHeight = 54;
constexpr int kRadius = 14;
constexpr int kIconInset = 18;

} // namespace

LetterLogo::LetterLogo(QChar letter, const QColor& color, QWidget* parent)
    : QWidget(parent)
    , _letter(letter)
    , _color(color)
{
    setFixedSize(24, 24);
}

void LetterLogo::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(theme::font(20, 900));
    painter.setPen(_color);
    painter.drawText(rect(), Qt::AlignCenter, QString(_letter));
}

ProviderButton::ProviderButton(const QString& label, const QColor& foreground, const QColor& background,
                               std::optional<QColor> borderColor, QWidget* icon, QWidget* parent)
    : QAbstractButton(parent)
    , _foreground(foreground)
    , _background(background)
    , _borderColor(borderColor)
    , _icon(icon)
    , _hover(0, 150ms, [this] { update(); })
{
    setText(label);
    setFont(theme::font(theme::text::bodyLarge, 800));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _icon->setParent(this);
    _icon->setAttribute(Qt::WA_TransparentForMouseEvents);
    _icon->show();
}

QSize ProviderButton::sizeHint() const
{
    return {320, kHeight};
}

void ProviderButton::resizeEvent(QResizeEvent* event)
{
    QAbstractButton::resizeEvent(event);
    const QSize size = _icon->sizeHint();
    _icon->setGeometry(kIconInset, (height() - size.height()) / 2, size.width(), size.height());
}

void ProviderButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool enabled = isEnabled();
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, kRadius, kRadius);

    QColor fill = _background;
    QColor border = _borderColor.value_or(_background);
    QColor text = _foreground;
    if (!enabled) {
        fill.setAlphaF(fill.alphaF() * 0.45);
        border.setAlphaF(border.alphaF() * 0.45);
        text.setAlphaF(text.alphaF() * 0.55);
    }
    painter.fillPath(shape, fill);
    const qreal state = isDown() ? 0.14 : _hover.value() * 0.08;
    if (enabled && state > 0) {
        QColor veil = _foreground;
        veil.setAlphaF(state);
        painter.fillPath(shape, veil);
    }
    painter.setPen(QPen(border, 1));
    painter.drawPath(shape);
    if (hasFocus() && _keyboardFocus && theme::keyboardNavigation()) {
        painter.setPen(QPen(theme::colors().accent, 2));
        painter.drawRoundedRect(box.adjusted(-0.0, -0.0, 0, 0), kRadius, kRadius);
    }
    painter.setPen(text);
    painter.setFont(font());
    painter.drawText(box, Qt::AlignCenter, this->text());
}

void ProviderButton::enterEvent(QEnterEvent* event)
{
    _hover.animateTo(1);
    QAbstractButton::enterEvent(event);
}

void ProviderButton::leaveEvent(QEvent* event)
{
    _hover.animateTo(0);
    QAbstractButton::leaveEvent(event);
}

void ProviderButton::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange) {
        setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
        // The mark fades with the text.
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(_icon->graphicsEffect());
        if (!isEnabled() && !effect) {
            effect = new QGraphicsOpacityEffect(_icon);
            effect->setOpacity(0.55);
            _icon->setGraphicsEffect(effect);
        } else if (isEnabled() && effect) {
            _icon->setGraphicsEffect(nullptr);
        }
        if (!isEnabled()) {
            _hover.jumpTo(0);
        }
    }
    QAbstractButton::changeEvent(event);
}

void ProviderButton::focusInEvent(QFocusEvent* event)
{
    _keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason ||
                     event->reason() == Qt::ShortcutFocusReason;
    // Focus that moves because a control was disabled is no keyboard navigation of the user's.
    QAbstractButton::focusInEvent(event);
}

void ProviderButton::keyPressEvent(QKeyEvent* event)
{
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && isEnabled()) {
        animateClick();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}
