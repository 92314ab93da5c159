#pragma once

// One Hub search result as a card: name and owner, download count, the gated and unsupported
// marks, the memory-fit verdict once the size is known, and the download footer. The size comes
// from listing the repository's files, once, when the card first comes into view.

#include "Concurrency/Async.h"
#include "Hub/HubService.h"
#include "Views/Library/ModelCardFrame.h"

#include <QPointer>
#include <functional>
#include <optional>

class DownloadStateFooter;
class PlainLabel;
class SymbolText;
class VerdictBadge;

// Makes a Hub client with the token and address as they are when it is called.
using HubClientSource = std::function<HubService()>;

class HubModelCard : public ModelCardFrame {
    Q_OBJECT

public:
    // `footer` is the download footer of the same repository; the card takes it over.
    HubModelCard(HubClientSource client, DownloadStateFooter* footer, HubService::ModelSummary summary,
                 PhysicalMemorySource memory, QWidget* parent = nullptr);
    ~HubModelCard() override;

    const HubService::ModelSummary& summary() const { return m_summary; }
    // The same repository's newer search result.
    void setSummary(HubService::ModelSummary summary);
    const std::optional<qint64>& totalBytes() const { return m_totalBytes; }
    DownloadStateFooter* footer() const { return m_footer; }

    // The card came into view: its size is fetched unless it is known or being fetched (a lookup
    // that failed is tried again).
    void appear();
    // Whether the card is in view; coming back into view calls appear().
    void setOnScreen(bool onScreen);
    bool isOnScreen() const { return m_onScreen; }
    bool sizeRequested() const { return m_sizeTask.isValid(); }
    bool sizeLookupRunning() const { return m_sizeTask.isValid() && !m_sizeTask.isFinished(); }

Q_SIGNALS:
    void totalBytesChanged();

private:
    static QCoro::Task<> fetchSize(QPointer<HubModelCard> card, HubService client, QString repoID,
                                   CancellationToken token);
    void setTotalBytes(std::optional<qint64> bytes);
    void refreshLabels();

    HubClientSource m_client;
    HubService::ModelSummary m_summary;
    PhysicalMemorySource m_memory;
    std::optional<qint64> m_totalBytes;
    TaskHandle m_sizeTask;
    bool m_onScreen = false;

    PlainLabel* m_name;
    PlainLabel* m_owner;
    SymbolText* m_downloads;
    SymbolText* m_gated;
    SymbolText* m_unsupported;
    VerdictBadge* m_verdict;
    DownloadStateFooter* m_footer;
};
