#pragma once

#include <QWidget>

// What a build without backend settings shows, for its whole run: a notice in the middle of the window.
class MissingConfigurationScreen : public QWidget {
    Q_OBJECT

public:
    static inline const QString kHeading = QStringLiteral("開発用ビルドです");
    static inline const QString kBody =
        QStringLiteral("PELTO VUDUDEDの公開設定が入っていません。公式HPから配布版を入手するか、"
                       "開発者向けビルド手順でSupabaseの公開設定を渡してください。");

    explicit MissingConfigurationScreen(QWidget* parent = nullptr);
};
