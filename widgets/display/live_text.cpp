#include "widgets/display/live_text.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QtMath>

namespace {

class AccessibleLiveText : public QAccessibleWidget {
public:
    explicit AccessibleLiveText(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::StaticText)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name) {
            return static_cast<const LiveText*>(widget())->text();
        }
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface* accessibleLiveText(const QString& className, QObject* object)
{
    if (className == QLatin1String("LiveText") && object && object->isWidgetType()) {
        return new AccessibleLiveText(static_cast<QWidget*>(object));
    }
    return nullptr;
}

} // namespace

LiveText::LiveText(const QFont& font, const QColor& color, QWidget* parent)
    : QWidget(parent)
    , _color(color)
{
    static const bool factoryInstalled = (QAccessible::installFactory(accessibleLiveText), true);
    Q_UNUSED(factoryInstalled);
    setFont(font);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    _shaped.setTextFormat(Qt::PlainText);
    _shaped.setPerformanceHint(QStaticText::AggressiveCaching);
}

void LiveText::_shape()
{
    _shaped.setText(_text);
    _shaped.prepare(QTransform(), font());
    _width = qCeil(_shaped.size().width());
}

void LiveText::setText(const QString& text)
{
    if (text == _text) {
        return;
    }
    _text = text;
    _shape();
    if (_width > _widest) {
        _widest = _width;
        updateGeometry();
    }
    update();
    QAccessibleEvent event(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

void LiveText::setAlignment(Qt::Alignment alignment)
{
    _alignment = alignment;
    update();
}

void LiveText::setBackground(const QColor& background)
{
    _background = background;
    setAttribute(Qt::WA_OpaquePaintEvent, background.alpha() == 255);
    update();
}

QSize LiveText::sizeHint() const
{
    return {_widest, fontMetrics().height()};
}

QSize LiveText::minimumSizeHint() const
{
    return sizeHint();
}

void LiveText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (_background) {
        painter.fillRect(rect(), *_background);
    }
    painter.setPen(_color);
    if (_width > width()) {
        // Too narrow for the whole text (rare): shaped again, with the end cut.
        painter.drawText(rect(), static_cast<int>(_alignment),
                         fontMetrics().elidedText(_text, Qt::ElideRight, width()));
        return;
    }
    // Where drawText would put the line: the same horizontal alignment, centred on the font's height.
    const QFontMetrics metrics = fontMetrics();
    const int x = QStyle::visualAlignment(layoutDirection(), _alignment) & Qt::AlignRight ? width() - _width
                  : _alignment & Qt::AlignHCenter                                         ? (width() - _width) / 2
                                                                                          : 0;
    const int y = (height() - metrics.height()) / 2;
    painter.drawStaticText(x, y, _shaped);
}

void LiveText::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange) {
        _shape();
        _widest = _width;
        updateGeometry();
    }
    QWidget::changeEvent(event);
}
