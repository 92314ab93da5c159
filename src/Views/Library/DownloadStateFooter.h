#pragma once

// The bottom line of a model card: where one repository stands (installed, downloading, paused,
// failed or not downloaded) and the actions that fit. It holds nothing of its own: every change of
// the model store or the download manager updates it in place.

#include "Views/Library/DownloadStateFooterRules.h"

#include <QString>
#include <QWidget>
#include <optional>

class AppModel;
class ProgressBar;
class PlainLabel;
class QStackedLayout;

class DownloadStateFooter : public QWidget {
    Q_OBJECT

public:
    using Layout = DownloadStateFooterRules::Layout;

    DownloadStateFooter(AppModel* app, QString repoID, std::optional<QString> sizeHint,
                        QWidget* parent = nullptr);

    const QString& repoID() const { return m_repoID; }
    const std::optional<QString>& sizeHintText() const { return m_sizeHint; }
    void setSizeHintText(std::optional<QString> sizeHint);
    Layout layoutShown() const { return m_layout; }

private:
    void refresh();
    void refreshProgress();

    AppModel* m_app;
    QString m_repoID;
    std::optional<QString> m_sizeHint;
    Layout m_layout = Layout::notDownloaded;
    QStackedLayout* m_pages;

    QWidget* m_installedPage;
    QWidget* m_progressPage;
    QWidget* m_pausedPage;
    QWidget* m_failedPage;
    QWidget* m_notDownloadedPage;

    ProgressBar* m_bar;
    PlainLabel* m_bytes;
    PlainLabel* m_speed;
    PlainLabel* m_eta;
    PlainLabel* m_paused;
    PlainLabel* m_failed;
    PlainLabel* m_hint;
};
