/*
 * Builds the card of one catalogue row from top to bottom: a line with name, badges and verdict,
 * then the blurb, then the download footer. The card keeps its own copy of the row, and after
 * construction changes only the verdict, which refreshVerdict works out anew.
 */
#include "Views/Library/FeaturedModelCard.h"

#include "DesignSystem/OrvikTheme.h"
#include "Models/LocalModel.h"
#include "Views/Library/DiscoverRules.h"
#include "Views/Library/DownloadStateFooter.h"
#include "Views/Shared/InfoBadge.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/VerdictBadge.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

// The row and the memory source are moved into the members, so the body has to read the members
// and not the emptied parameters.
FeaturedModelCard::FeaturedModelCard(AppModel* app, CatalogModel model, PhysicalMemorySource memory,
                                     QWidget* parent)
    : ModelCardFrame(parent), m_model(std::move(model)), m_memory(std::move(memory)) {
    setObjectName(QStringLiteral("FeaturedModelCard"));
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    auto* name = new PlainLabel(
        shortModelName(m_model.repoID), OrvikTheme::bodyEmphasis(), [] { return OrvikTheme::textPrimary; },
        this);
    name->setObjectName(QStringLiteral("nameLabel"));
    top->addWidget(name);
    auto* params = new InfoBadge(m_model.params, this);
    params->setObjectName(QStringLiteral("paramsBadge"));
    top->addWidget(params);
    auto* quant = new InfoBadge(m_model.quant, this);
    quant->setObjectName(QStringLiteral("quantBadge"));
    top->addWidget(quant);
    // The stretch pushes the verdict to the right edge, away from the name and badges.
    top->addStretch(1);
    m_verdict = new VerdictBadge(m_model.verdict((*m_memory)()), this);
    m_verdict->setObjectName(QStringLiteral("verdictBadge"));
    top->addWidget(m_verdict);
    column()->addLayout(top);

    auto* blurb = new PlainLabel(
        m_model.blurb, OrvikTheme::body(), [] { return OrvikTheme::textSecondary; }, this);
    blurb->setObjectName(QStringLiteral("blurbLabel"));
    blurb->setWordWrap(true);
    column()->addWidget(blurb);

    m_footer = new DownloadStateFooter(app, m_model.repoID, DiscoverRules::featuredSizeHint(m_model), this);
    column()->addWidget(m_footer);
}

void FeaturedModelCard::refreshVerdict() {
    // Calls the memory source each time instead of keeping its figure, so a changed amount counts
    // at once.
    m_verdict->setVerdict(m_model.verdict((*m_memory)()));
}
