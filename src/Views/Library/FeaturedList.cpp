/*
 * Shows the catalogue as titled sections of cards in a scrolling column. The constructor builds
 * one box per section and then calls refresh, which fills the boxes; a changed size filter goes
 * through the same refresh. Cards are created when first needed and then kept, so filtering only
 * moves, shows or hides them. What each section shows is recorded as a list of repository ids, and
 * the query methods answer from that record.
 */
#include "Views/Library/FeaturedList.h"

#include "DesignSystem/OrvikTheme.h"
#include "Views/Library/FeaturedModelCard.h"
#include "Views/Library/LibraryColumn.h"
#include "Views/Shared/PlainLabel.h"

#include <QVBoxLayout>

FeaturedList::FeaturedList(AppModel* app, PhysicalMemorySource memory, QWidget* parent)
    : QScrollArea(parent), m_app(app), m_memory(std::move(memory)) {
    setObjectName(QStringLiteral("featuredList"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);

    auto* content = new QWidget;
    m_column = LibraryColumn::install(content, QMargins(20, 0, 20, 20));

    m_layout = new QVBoxLayout(m_column);
    m_layout->setContentsMargins(0, 16, 0, 0);
    m_layout->setSpacing(20);
    auto* caption = new PlainLabel(
        DiscoverRules::featuredCaption(), OrvikTheme::caption(), [] { return OrvikTheme::textTertiary; },
        m_column);
    caption->setObjectName(QStringLiteral("featuredCaption"));
    m_layout->addWidget(caption);

    // Only boxes and titles are made here, with the filter still at its default; refresh adds the
    // cards by looking the sections up by title.
    for (const DiscoverRules::FeaturedSection& s : DiscoverRules::featuredSections(m_size, (*m_memory)())) {
        Section section;
        section.box = new QWidget(m_column);
        section.box->setObjectName(QStringLiteral("section:") + s.title);
        section.layout = new QVBoxLayout(section.box);
        section.layout->setContentsMargins(0, 0, 0, 0);
        section.layout->setSpacing(12);
        auto* title = new PlainLabel(
            s.title, OrvikTheme::bodyEmphasis(), [] { return OrvikTheme::textPrimary; }, section.box);
        title->setObjectName(QStringLiteral("sectionTitle"));
        section.layout->addWidget(title);
        m_layout->addWidget(section.box);
        m_order.append(s.title);
        m_sections.insert(s.title, section);
    }
    m_layout->addStretch(1);
    setWidget(content);
    refresh();
}

void FeaturedList::setSizeFilter(DiscoverRules::SizeClass size) {
    if (size == m_size)
        return;
    m_size = size;
    refresh();
}

void FeaturedList::refresh() {
    for (const DiscoverRules::FeaturedSection& s : DiscoverRules::featuredSections(m_size, (*m_memory)())) {
        // Counts on the titles being those met in the constructor: for an unknown one, operator[]
        // would insert a section whose box and layout are null.
        Section& section = m_sections[s.title];
        QStringList shown;
        for (qsizetype i = 0; i < s.models.size(); ++i) {
            const CatalogModel& row = s.models[i];
            FeaturedModelCard* card = section.cards.value(row.repoID);
            if (!card) {
                card = new FeaturedModelCard(m_app, row, m_memory, section.box);
                section.cards.insert(row.repoID, card);
            }
            // The memory source is asked again for every card shown; hidden cards catch up when
            // they next appear.
            card->refreshVerdict();
            // Position 0 is the title.
            if (section.layout->indexOf(card) != i + 1) {
                section.layout->removeWidget(card);
                section.layout->insertWidget(int(i + 1), card);
            }
            card->show();
            shown.append(row.repoID);
        }
        // Hidden cards stay in the layout behind the shown ones and take no room. If A, B, C is
        // filtered down to C, C moves to position 1 and A and B are hidden after it.
        for (auto it = section.cards.cbegin(); it != section.cards.cend(); ++it)
            if (!shown.contains(it.key()))
                it.value()->hide();
        section.shown = shown;
        // Hiding the box takes the title away too, so an empty section leaves no heading behind.
        section.box->setVisible(!shown.isEmpty());
    }
}

// Uses the recorded ids and not the widgets' visibility, which would be false for all of them
// while the window is hidden.
QStringList FeaturedList::visibleSections() const {
    QStringList titles;
    for (const QString& title : m_order)
        if (!m_sections.value(title).shown.isEmpty())
            titles.append(title);
    return titles;
}

QStringList FeaturedList::visibleRepoIDs(const QString& sectionTitle) const {
    return m_sections.value(sectionTitle).shown;
}

// May return a card that the filter currently hides; an unknown section or repository gives null.
FeaturedModelCard* FeaturedList::card(const QString& sectionTitle, const QString& repoID) const {
    return m_sections.value(sectionTitle).cards.value(repoID);
}
