#pragma once

#include <QColor>
#include <QRectF>
#include <QVariantAnimation>
#include <QWidget>

class QPainter;

// The indeterminate circular progress indicator: 18 × 18 with a stroke of 2 where a busy button shows it.
// Its look is a pure function of time; the driver only asks for repaints of its rectangle while it shows. Whoever
// places one gives it the accessible name that says what is in progress.
class ProgressSpinner : public QWidget {
    Q_OBJECT

public:
    explicit ProgressSpinner(QWidget* parent = nullptr);

    void setColor(const QColor& color);
    QSize sizeHint() const override { return {18, 18}; }

    // Paints the indicator for the moment `elapsedMs` into `box`.
    static void paint(QPainter& painter, const QRectF& box, const QColor& color, qreal strokeWidth, qint64 elapsedMs);

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QColor _color;
    QVariantAnimation _clock;
};

// Keeps time for indicators painted inside other widgets: calls `repaint` on every frame while it runs.
class SpinnerClock : public QObject {
    Q_OBJECT

public:
    explicit SpinnerClock(std::function<void()> repaint, QObject* parent = nullptr);
    void setRunning(bool running);
    qint64 elapsedMs() const;

private:
    QVariantAnimation _animation;
};
