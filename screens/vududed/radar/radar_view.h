#pragma once

#include "screens/vududed/radar/radar_picture.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPixmap>
#include <QRegion>
#include <QStaticText>
#include <QTimer>
#include <QWidget>

#include <chrono>

class QPainter;

// The radar's square drawing: the local player in the middle with its facing, the others as dots with their
// names, dead players dimmed and disconnected ones hollow, the trails fading over two seconds, and a scale
// ring labelled in game units. It paints the picture it is given and nothing else: it repaints only when the
// picture changes, about five times a second at most (kFrameInterval), and on the card's fill it
// paints opaquely, so that the card behind it never paints again.
//
// Screen readers read it as an image named "レーダー" whose description is the picture in words. The
// description follows the picture at most once a second, and a change of it is announced only when its text
// changed.
class RadarView : public QWidget {
    Q_OBJECT

public:
    // The radar moves at most five times a second: where the others are matters to a player, a smooth
    // animation does not, and each frame of a 320-pixel square costs its painting and its copy to the screen.
    static constexpr auto kFrameInterval = std::chrono::milliseconds(200);
    // A picture this long after the last frame is drawn at once. Pictures come with the view's renders, ten a
    // second at most and not on the dot: drawn in the render's pass, a frame costs no wake-up and no copy to
    // the screen of its own, and every other render draws one.
    static constexpr auto kFrameSpacing = kFrameInterval * 3 / 4;
    static constexpr auto kDescriptionInterval = std::chrono::seconds(1);
    static inline const QString kName = QStringLiteral("レーダー");

    explicit RadarView(QWidget* parent = nullptr);

    void setPicture(const radar::Picture& picture);
    const radar::Picture& picture() const { return _picture; }
    // What screen readers read now (it may trail the picture by up to a second).
    const QString& description() const { return _description; }
    // The second after an announced description runs: a description of a newer picture waits for its end.
    bool isDescriptionHeld() const { return _describeSoon.isActive(); }
    // A picture waits to be drawn: when no newer one comes within kFrameInterval, it is drawn then.
    bool isFramePending() const { return _frameSoon.isActive(); }

    // The muted line in place of the players while there is nothing fresh to draw.
    static QString emptyText(radar::Picture::State state);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    // The description changed; screen readers were told.
    void descriptionChanged();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void _publishDescription();
    // What does not move: the card's fill, the disc, its axes with their names and, for a live picture, the
    // scale ring. Drawn once per size and plane: filling the disc with antialiasing costs more than all the
    // players together, and Qt spreads a fill that large over its thread pool, waking other threads at every
    // repaint.
    const QPixmap& _background(bool ring);
    void _paintBackground(QPainter& painter, bool ring) const;
    // The parts that move are small pictures drawn once and then only copied, for the same reason: a player's
    // dot (with the local player's halo), a facing wedge (turned as it is copied) and a name on its
    // backing.
    QPixmap _newSprite(QSizeF size) const;
    const QPixmap& _dot(bool local, bool dead, bool disconnected);
    const QPixmap& _wedge(bool local, bool dead);
    const QPixmap& _name(const QString& name, bool local, bool dead);
    void _forgetSpritesIfRatioChanged();
    // Draws the moving parts of the picture when given a painter, and tells the region they cover either way:
    // a frame repaints only where the last frame drew and where this one draws, which is a small part of the
    // square for most rooms (less to paint and less to copy to the screen).
    QRegion _frame(QPainter* painter);
    void _showFrame();

    radar::Picture _picture;
    QString _description;
    QString _pendingDescription;
    // Runs for a second after each announced description; what changes meanwhile waits for it.
    QTimer _describeSoon;
    // Runs while a picture waits to be drawn, for the picture that no newer one follows.
    QTimer _frameSoon;
    QElapsedTimer _sinceFrame;
    QRegion _drawn;
    radar::Picture::State _drawnState = radar::Picture::State::waiting;
    radar::Plane _drawnPlane = radar::Plane::xz;
    QStaticText _ringText;
    qreal _spriteRatio = 0;
    QHash<int, QPixmap> _dots;
    QHash<int, QPixmap> _wedges;
    struct NameSprite {
        bool local = false;
        bool dead = false;
        QPixmap pixmap;
    };
    QHash<QString, NameSprite> _names;
    QPixmap _backgroundPixmap;
    struct BackgroundKey {
        QSize size;
        qreal ratio = 0;
        radar::Plane plane = radar::Plane::xz;
        bool ring = false;
        bool operator==(const BackgroundKey&) const = default;
    };
    BackgroundKey _backgroundKey;
};
