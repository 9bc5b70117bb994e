#include "widgets/controls/button.h"

#include "theme/icons.h"
#include "widgets/controls/progress_spinner.h"

#include <QEvent>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>

using namespace std::chrono_literals;

namespace {

constexpr int kPadding = 24;
constexpr int kTextPadding = 12;
constexpr int kIconGap = 8;

} // namespace

Button::Button(Kind kind, const QString& text, const QString& iconName, QWidget* parent)
    : QAbstractButton(parent)
    , _kind(kind)
    , _iconName(iconName)
    , _height(kind == Kind::Icon ? theme::metrics().iconButtonSize : theme::metrics().buttonHeight)
    , _hover(0, 150ms, [this] { update(); })
    , _spinner(new SpinnerClock([this] { update(); }, this))
{
    setText(text);
    setFont(theme::font(theme::text::labelLarge, theme::Weight::bold));
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    if (kind == Kind::Icon) {
        _iconSize = 24;
    }
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void Button::setIconName(const QString& iconName)
{
    if (_iconName != iconName) {
        _iconName = iconName;
        updateGeometry();
        update();
    }
}

void Button::setBusy(bool busy)
{
    if (_busy == busy) {
        return;
    }
    _busy = busy;
    _spinner->setRunning(busy);
    update();
}

void Button::setColors(std::optional<QColor> fill, std::optional<QColor> content, std::optional<QColor> outline)
{
    _fill = fill;
    _content = content;
    _outline = outline;
    update();
}

void Button::setDisabledFade(qreal fill, qreal content)
{
    _disabledFade = std::make_pair(fill, content);
    update();
}

qreal Button::disabledContentOpacity() const
{
    return _disabledFade ? _disabledFade->second : 0.38;
}

void Button::setRadius(int radius)
{
    _radius = radius;
    update();
}

void Button::setIconSize(int size)
{
    _iconSize = size;
    updateGeometry();
    update();
}

void Button::setMinimumHeight(int height)
{
    _height = height;
    updateGeometry();
}

void Button::setContentAlignment(Qt::Alignment alignment)
{
    _alignment = alignment;
    update();
}

void Button::setToolTip(const QString& text)
{
    QAbstractButton::setToolTip(text);
    if (_kind == Kind::Icon) {
        setAccessibleName(text);
    }
}

QSize Button::sizeHint() const
{
    if (_kind == Kind::Icon) {
        return {_height, _height};
    }
    const QFontMetrics metrics(font());
    const bool hasIcon = !_iconName.isEmpty() || _busy;
    const int padding = _kind == Kind::Text ? kTextPadding : kPadding;
    const int width = padding * 2 + metrics.horizontalAdvance(text()) + (hasIcon ? _iconSize + kIconGap : 0);
    return {width, _height};
}

QSize Button::minimumSizeHint() const
{
    return sizeHint();
}

QColor Button::_fillColor() const
{
    const auto& c = theme::colors();
    switch (_kind) {
    case Kind::Filled:
        return _fill.value_or(c.primary);
    default:
        return _fill.value_or(Qt::transparent);
    }
}

QColor Button::_contentColor() const
{
    const auto& c = theme::colors();
    switch (_kind) {
    case Kind::Filled:
        return _content.value_or(c.onPrimary);
    case Kind::Icon:
        return _content.value_or(c.onSurfaceVariant);
    default:
        return _content.value_or(c.primary);
    }
}

void Button::paintEvent(QPaintEvent*)
{
    const auto& c = theme::colors();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const bool enabled = isEnabled();
    const QRectF box = QRectF(rect()).adjusted(1, 1, -1, -1);
    const qreal radius = _radius
                             ? *_radius
                             : (_kind == Kind::Icon ? box.height() / 2
                                                    : std::min<qreal>(box.height() / 2, theme::metrics().buttonRadius));
    QPainterPath shape;
    shape.addRoundedRect(box, radius, radius);

    // Disabled: the fill and the content fade, as Material draws a button nobody can press, or by the fade
    // the button asked for.
    QColor fill = _fillColor();
    QColor content = _contentColor();
    QColor outline = _outline.value_or(c.outline);
    if (!enabled && _disabledFade) {
        fill.setAlphaF(fill.alphaF() * _disabledFade->first);
        outline.setAlphaF(outline.alphaF() * _disabledFade->first);
        content.setAlphaF(content.alphaF() * _disabledFade->second);
    } else if (!enabled) {
        if (_kind == Kind::Filled) {
            fill = c.onSurface;
            fill.setAlphaF(0.12);
        }
        content = c.onSurface;
        content.setAlphaF(0.38);
        outline = content;
        outline.setAlphaF(0.12);
    }
    painter.fillPath(shape, fill);

    // The state layer: a veil of the content colour on hover and press.
    const qreal state = isDown() ? 0.12 : _hover.value() * 0.08;
    if (enabled && state > 0) {
        QColor veil = content;
        veil.setAlphaF(state);
        painter.fillPath(shape, veil);
    }
    if (_kind == Kind::Outlined) {
        painter.setPen(QPen(outline, 1));
        painter.drawPath(shape);
    }
    if (hasFocus() && _keyboardFocus && theme::keyboardNavigation()) {
        painter.setPen(QPen(c.accent, 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(box.adjusted(-0.0, -0.0, 0, 0), radius, radius);
    }

    paintContent(painter, box, content);
}

void Button::paintContent(QPainter& painter, const QRectF& box, const QColor& content)
{
    const auto& c = theme::colors();
    const qreal dpr = devicePixelRatioF();
    if (_kind == Kind::Icon) {
        const QRectF iconBox(box.center().x() - _iconSize / 2.0, box.center().y() - _iconSize / 2.0, _iconSize,
                             _iconSize);
        painter.drawPixmap(iconBox.topLeft(), theme::icon(_iconName, _iconSize, content, dpr));
        return;
    }

    const bool hasIcon = !_iconName.isEmpty() || _busy;
    const QFontMetrics metrics(font());
    const int textWidth = metrics.horizontalAdvance(text());
    const int contentWidth = textWidth + (hasIcon ? _iconSize + kIconGap : 0);
    const int padding = _kind == Kind::Text ? kTextPadding : kPadding;
    qreal x = (_alignment & Qt::AlignLeft) ? box.left() + padding : box.center().x() - contentWidth / 2.0;
    if (hasIcon) {
        const QRectF iconBox(x, box.center().y() - _iconSize / 2.0, _iconSize, _iconSize);
        if (_busy) {
            const QRectF spinnerBox(iconBox.center().x() - 9, iconBox.center().y() - 9, 18, 18);
            // The indicator keeps the theme's primary colour, also on a button that waits disabled.
            ProgressSpinner::paint(painter, spinnerBox, _kind == Kind::Filled && isEnabled() ? content : c.primary, 2,
                                   _spinner->elapsedMs());
        } else {
            painter.drawPixmap(iconBox.topLeft(), theme::icon(_iconName, _iconSize, content, dpr));
        }
        x += _iconSize + kIconGap;
    }
    painter.setPen(content);
    painter.setFont(font());
    painter.drawText(QRectF(x, box.top(), textWidth + 2, box.height()), Qt::AlignVCenter | Qt::AlignLeft, text());
}

void Button::enterEvent(QEnterEvent* event)
{
    _hover.animateTo(1);
    QAbstractButton::enterEvent(event);
}

void Button::leaveEvent(QEvent* event)
{
    _hover.animateTo(0);
    QAbstractButton::leaveEvent(event);
}

void Button::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::EnabledChange) {
        setCursor(isEnabled() ? Qt::PointingHandCursor : Qt::ArrowCursor);
        if (!isEnabled()) {
            _hover.jumpTo(0);
        }
    }
    QAbstractButton::changeEvent(event);
}

void Button::focusInEvent(QFocusEvent* event)
{
    // The ring shows where the keyboard is; a click needs no ring.
    _keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason ||
                     event->reason() == Qt::ShortcutFocusReason;
    // Focus that moves because a control was disabled is no keyboard navigation of the user's.
    QAbstractButton::focusInEvent(event);
    update();
}

void Button::focusOutEvent(QFocusEvent* event)
{
    QAbstractButton::focusOutEvent(event);
    update();
}

void Button::keyPressEvent(QKeyEvent* event)
{
    // Enter presses a focused button, as Space does.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && isEnabled()) {
        animateClick();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}
