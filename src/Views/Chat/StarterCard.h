#pragma once

// One starter model on the first-run screen: its short name and verdict, its parameter,
// quantization and size badges, a two-line blurb and a Download button that starts the
// repository's download. When that download fails, the card shows the failure's sentence and a
// Retry in place of Download. Its floating shadow is drawn by the row that holds it.

#include "Services/ModelCatalog.h"

#include <QWidget>

class DownloadManager;
class InfoBadge;
class PlainLabel;
class StyledButton;
class VerdictBadge;

class StarterCard : public QWidget {
    Q_OBJECT
    Q_PROPERTY(double hoverStrength READ hoverStrength WRITE setHoverStrength)

public:
    static constexpr int kWidth = 190;
    static constexpr int kPadding = 16;
    static constexpr int kSpacing = 8;
    static constexpr double kRadius = 10;
    static constexpr int kBlurbLines = 2;

    // `physicalMemory` is the figure the card's verdict is judged against.
    StarterCard(DownloadManager* downloads, CatalogModel model, quint64 physicalMemory,
                QWidget* parent = nullptr);

    const CatalogModel& model() const { return m_model; }
    VerdictBadge* verdictBadge() const { return m_verdict; }
    QList<InfoBadge*> infoBadges() const { return m_badges; }
    QWidget* blurb() const { return m_blurb; }
    StyledButton* downloadButton() const { return m_download; }
    // The failed download's sentence and its Retry, shown only while the job has failed.
    PlainLabel* failureLabel() const { return m_failure; }
    StyledButton* retryButton() const { return m_retry; }

    bool hovering() const { return m_hovering; }
    // How far the outline has turned to the accent: 0 at rest, 1 under the pointer.
    double hoverStrength() const { return m_hoverStrength; }
    // The outline as it is drawn now: its colour and width.
    QColor outlineColor() const;
    double outlineWidth() const;

    // The Download action: the card's repository is handed to the download manager one event-loop
    // turn later; the manager itself ignores a repository it is already listing or fetching.
    void download();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void setHovering(bool hovering);
    void showJobState();
    void setHoverStrength(double strength);

    DownloadManager* m_downloads;
    CatalogModel m_model;
    QWidget* m_name;
    VerdictBadge* m_verdict;
    QList<InfoBadge*> m_badges;
    QWidget* m_blurb;
    StyledButton* m_download;
    PlainLabel* m_failure;
    StyledButton* m_retry;
    bool m_hovering = false;
    double m_hoverStrength = 0;
};
