#pragma once

// How often and where widgets paint: an event filter that counts their paint events while it lives.

#include <QEvent>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPaintEvent>
#include <QPointer>
#include <QRegion>
#include <QWidget>

namespace testing {

class PaintCounter : public QObject {
public:
    explicit PaintCounter(const QList<QWidget*>& widgets)
    {
        for (QWidget* widget : widgets) {
            widget->installEventFilter(this);
            _watched << widget;
        }
    }
    ~PaintCounter() override
    {
        for (const auto& widget : std::as_const(_watched)) {
            if (widget) {
                widget->removeEventFilter(this);
            }
        }
    }

    int of(QWidget* widget) const { return _paints.value(widget); }
    // The region the widget's last paint event asked for.
    QRegion region(QWidget* widget) const { return _regions.value(widget); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            ++_paints[watched];
            _regions[watched] = static_cast<QPaintEvent*>(event)->region();
        }
        return false;
    }

private:
    QList<QPointer<QWidget>> _watched;
    QHash<QObject*, int> _paints;
    QHash<QObject*, QRegion> _regions;
};

} // namespace testing
