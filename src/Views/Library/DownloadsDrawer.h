#pragma once

#include "Models/DownloadTask.h"

#include <QHash>
#include <QString>
#include <QWidget>

class DownloadManager;
class ElidedLabel;
class ProgressBar;
class PressableButton;
class QHBoxLayout;
class QScrollArea;

// One job of the drawer: the model's short name over its progress, the pause or resume button
// its state calls for and the cancel button. Updated in place as the job changes.
class DownloadJobCard : public QWidget {
    Q_OBJECT

public:
    DownloadJobCard(DownloadManager* downloads, const DownloadTask& job, QWidget* parent = nullptr);

    QString repoID() const { return m_repoID; }
    void setJob(const DownloadTask& job);

    ElidedLabel* nameLabel() const { return m_name; }
    ProgressBar* progress() const { return m_progress; }
    // Pause for a running job, resume for a paused or failed one; hidden otherwise.
    PressableButton* stateButton() const { return m_state; }
    PressableButton* cancelButton() const { return m_cancel; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    DownloadManager* m_downloads;
    QString m_repoID;
    DownloadTask::State m_jobState = DownloadTask::State::queued;
    ElidedLabel* m_name;
    ProgressBar* m_progress;
    PressableButton* m_state;
    PressableButton* m_cancel;
};

// The strip along the bottom of the library window: one card per job still in play, in the
// download manager's order, scrolling sideways (a vertical wheel too), with a thin bar below the
// cards that shows where the strip stands once it is wider than the window. Follows the
// manager's jobs by repository id.
class DownloadsDrawer : public QWidget {
    Q_OBJECT

public:
    explicit DownloadsDrawer(DownloadManager* downloads, QWidget* parent = nullptr);

    // The cards in the order shown.
    QList<DownloadJobCard*> cards() const;
    DownloadJobCard* card(const QString& repoID) const { return m_cards.value(repoID); }
    QScrollArea* scrollArea() const { return m_scroll; }
    // The position bar: shown only while the cards do not all fit.
    QWidget* positionBar() const { return m_position; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void placePositionBar();

    DownloadManager* m_downloads;
    QScrollArea* m_scroll;
    QWidget* m_row;
    QHBoxLayout* m_rowLayout;
    QWidget* m_position;
    QHash<QString, DownloadJobCard*> m_cards;
};
