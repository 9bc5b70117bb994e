#pragma once

#include <QWidget>

#include <optional>

class TextLabel;

// The sign-in screen's messages: the error line above the notice line; a line that is not set takes no room.
class MessageArea : public QWidget {
    Q_OBJECT

public:
    explicit MessageArea(QWidget* parent = nullptr);

    void setMessages(const std::optional<QString>& error, const std::optional<QString>& info);

private:
    TextLabel* _error;
    TextLabel* _info;
};
