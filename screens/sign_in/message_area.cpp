#include "screens/sign_in/message_area.h"

#include "theme/theme.h"
#include "widgets/display/text_label.h"

#include <QVBoxLayout>

MessageArea::MessageArea(QWidget* parent)
    : QWidget(parent)
    , _error(new TextLabel(QString(), theme::font(theme::text::bodyMedium, theme::Weight::bold), theme::colors().error,
                           0, this))
    , _info(new TextLabel(QString(), theme::font(theme::text::bodyMedium, theme::Weight::bold), theme::colors().notice,
                          theme::lineHeight::message, this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(theme::metrics().space.xs);
    layout->addWidget(_error);
    layout->addWidget(_info);
    setMessages(std::nullopt, std::nullopt);
}

void MessageArea::setMessages(const std::optional<QString>& error, const std::optional<QString>& info)
{
    _error->setText(error.value_or(QString()));
    _error->setVisible(error.has_value());
    _info->setText(info.value_or(QString()));
    _info->setVisible(info.has_value());
    setVisible(error || info);
}
