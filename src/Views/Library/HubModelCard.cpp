#include "Views/Library/HubModelCard.h"

#include "DesignSystem/OrvikTheme.h"
#include "Models/LocalModel.h"
#include "Services/ByteCountFormat.h"
#include "Services/MemoryAdvisor.h"
#include "Views/Library/DiscoverRules.h"
#include "Views/Library/DownloadStateFooter.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/PlainText.h"
#include "Views/Shared/VerdictBadge.h"

#include <QHBoxLayout>
#include <QResizeEvent>
#include <QVBoxLayout>

namespace {

// One line, cut with an ellipsis when the column is too narrow.
class ElidedLabel : public PlainLabel {
public:
    ElidedLabel(const QString& text, const QFont& font, ColorSource color, QWidget* parent)
        : PlainLabel(text, font, std::move(color), parent), m_full(text) {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setMinimumWidth(40);
    }
    void setFullText(const QString& text) {
        m_full = text;
        elide();
    }
    QString fullText() const { return m_full; }
    QSize sizeHint() const override {
        return {fontMetrics().horizontalAdvance(m_full), PlainLabel::sizeHint().height()};
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        PlainLabel::resizeEvent(event);
        elide();
    }

private:
    void elide() { setText(fontMetrics().elidedText(m_full, Qt::ElideRight, width())); }
    QString m_full;
};

} // namespace

HubModelCard::HubModelCard(HubClientSource client, DownloadStateFooter* footer,
                           HubService::ModelSummary summary, PhysicalMemorySource memory, QWidget* parent)
    : ModelCardFrame(parent), m_client(std::move(client)), m_summary(std::move(summary)),
      m_memory(std::move(memory)), m_footer(footer) {
    setObjectName(QStringLiteral("HubModelCard"));
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    m_name = new ElidedLabel(
        shortModelName(m_summary.id), OrvikTheme::bodyEmphasis(), [] { return OrvikTheme::textPrimary; },
        this);
    m_name->setObjectName(QStringLiteral("nameLabel"));
    m_owner = new PlainLabel(
        DiscoverRules::ownerOf(m_summary.id), OrvikTheme::caption(), [] { return OrvikTheme::textTertiary; },
        this);
    m_owner->setObjectName(QStringLiteral("ownerLabel"));
    names->addWidget(m_name);
    names->addWidget(m_owner);
    top->addLayout(names, 1);

    m_downloads = new SymbolText(
        QStringLiteral("arrow.down.circle"), QString(), [] { return OrvikTheme::textTertiary; }, this);
    m_downloads->setObjectName(QStringLiteral("downloadsLabel"));
    m_gated = new SymbolText(
        QStringLiteral("lock"), QStringLiteral("Gated"), [] { return OrvikTheme::warning; }, this);
    m_gated->setObjectName(QStringLiteral("gatedLabel"));
    m_gated->setToolTip(PlainText::toolTip(DiscoverRules::gatedHelp()));
    m_unsupported = new SymbolText(
        QStringLiteral("exclamationmark.triangle"), QStringLiteral("Unsupported"),
        [] { return OrvikTheme::danger; }, this);
    m_unsupported->setObjectName(QStringLiteral("unsupportedLabel"));
    m_verdict = new VerdictBadge(MemoryAdvisor::Verdict::fits, this);
    m_verdict->setObjectName(QStringLiteral("verdictBadge"));
    top->addWidget(m_downloads);
    top->addWidget(m_gated);
    top->addWidget(m_unsupported);
    top->addWidget(m_verdict);
    column()->addLayout(top);

    m_footer->setParent(this);
    column()->addWidget(m_footer);
    refreshLabels();
}

HubModelCard::~HubModelCard() {
    // The listing is aborted; the task finds the card gone and writes nothing.
    m_sizeTask.cancel();
}

void HubModelCard::setSummary(HubService::ModelSummary summary) {
    if (summary == m_summary)
        return;
    m_summary = std::move(summary);
    refreshLabels();
}

void HubModelCard::refreshLabels() {
    static_cast<ElidedLabel*>(m_name)->setFullText(shortModelName(m_summary.id));
    m_owner->setText(DiscoverRules::ownerOf(m_summary.id));
    if (m_summary.downloads)
        m_downloads->setText(DiscoverRules::compactCount(*m_summary.downloads));
    m_downloads->setVisible(m_summary.downloads.has_value());
    m_gated->setVisible(DiscoverRules::isGated(m_summary.gated));
    const std::optional<QString> unsupported = DiscoverRules::unsupportedType(m_summary);
    m_unsupported->setVisible(unsupported.has_value());
    if (unsupported)
        m_unsupported->setToolTip(PlainText::toolTip(DiscoverRules::unsupportedHelp(*unsupported)));
    if (m_totalBytes)
        m_verdict->setVerdict(MemoryAdvisor::verdict(*m_totalBytes, (*m_memory)()));
    m_verdict->setVisible(m_totalBytes.has_value());
    m_footer->setSizeHintText(m_totalBytes ? std::optional<QString>(formatFileByteCount(*m_totalBytes))
                                           : std::nullopt);
}

void HubModelCard::setOnScreen(bool onScreen) {
    if (onScreen == m_onScreen)
        return;
    m_onScreen = onScreen;
    if (onScreen)
        appear();
}

void HubModelCard::appear() {
    // A lookup that ended without a size (the Hub was out of reach) is tried again.
    if (m_totalBytes || sizeLookupRunning())
        return;
    HubService client = m_client();
    QPointer<HubModelCard> self(this);
    const QString repoID = m_summary.id;
    m_sizeTask = TaskHandle::start(nullptr, [self, client, repoID](CancellationToken token) {
        return fetchSize(self, client, repoID, token);
    });
}

QCoro::Task<> HubModelCard::fetchSize(QPointer<HubModelCard> card, HubService client, QString repoID,
                                      CancellationToken token) {
    std::optional<qint64> total;
    try {
        const HubService::RequiredFiles files = co_await client.requiredFiles(repoID, token);
        total = files.totalBytes;
    } catch (...) {
        // A failed or cancelled listing leaves the card without size and verdict until it comes
        // into view again.
        total.reset();
    }
    if (!card || token.isCancelled())
        co_return;
    card->setTotalBytes(total);
}

void HubModelCard::setTotalBytes(std::optional<qint64> bytes) {
    if (bytes == m_totalBytes)
        return;
    m_totalBytes = bytes;
    refreshLabels();
    Q_EMIT totalBytesChanged();
}
