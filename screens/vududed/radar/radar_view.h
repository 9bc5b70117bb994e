#pragma once

#include "screens/vududed/radar/radar_picture.h"

#include <QHash>
#include <QStaticText>
#include <QTimer>
#include <QWidget>

#include <chrono>

// The radar's square drawing: the local player in the middle with its facing, the others as dots with their
// names, dead players dimmed and disconnected ones hollow, the trails fading over two seconds, and a scale
// ring labelled in game units. It paints the picture it is given and nothing else: it repaints only when the
// picture changes (the connected view hands one over at most ten times a second), and on the card's fill it
// paints opaquely, so that the card behind it never paints again.
//
// Screen readers read it as an image named "レーダー" whose description is the picture in words. The
// description follows the picture at most once a second, and a change of it is announced only when its text
// changed.
class RadarView : public QWidget {
    Q_OBJECT

public:
    static constexpr auto kDescriptionInterval = std::chrono::seconds(1);
    static inline const QString kName = QStringLiteral("レーダー");

    explicit RadarView(QWidget* parent = nullptr);

    void setPicture(const radar::Picture& picture);
    const radar::Picture& picture() const { return _picture; }
    // What screen readers read now (it may trail the picture by up to a second).
    const QString& description() const { return _description; }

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
    const QStaticText& _shapedName(const QString& name);

    radar::Picture _picture;
    QString _description;
    QString _pendingDescription;
    // Runs for a second after each announced description; what changes meanwhile waits for it.
    QTimer _describeSoon;
    QHash<QString, QStaticText> _names;
};
