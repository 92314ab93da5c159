#pragma once

// The curated catalogue under its five sections, shown by the Discover tab while the scope is
// Featured and nothing is typed. It follows the size filter in place: cards are kept by section
// and repository and only shown, hidden or moved.

#include "Views/Library/DiscoverRules.h"
#include "Views/Library/ModelCardFrame.h"

#include <QHash>
#include <QList>
#include <QScrollArea>

class AppModel;
class FeaturedModelCard;
class PlainLabel;
class QVBoxLayout;

class FeaturedList : public QScrollArea {
    Q_OBJECT

public:
    FeaturedList(AppModel* app, PhysicalMemorySource memory, QWidget* parent = nullptr);

    void setSizeFilter(DiscoverRules::SizeClass size);
    // Sections and verdicts again (the memory figure may have changed).
    void refresh();

    // The titles of the sections shown, and the repositories of one section's visible cards, in order.
    QStringList visibleSections() const;
    QStringList visibleRepoIDs(const QString& sectionTitle) const;
    FeaturedModelCard* card(const QString& sectionTitle, const QString& repoID) const;

private:
    struct Section {
        QWidget* box = nullptr;
        QVBoxLayout* layout = nullptr;
        QHash<QString, FeaturedModelCard*> cards;
        QStringList shown;
    };

    AppModel* m_app;
    PhysicalMemorySource m_memory;
    DiscoverRules::SizeClass m_size = DiscoverRules::SizeClass::any;
    QWidget* m_column;
    QVBoxLayout* m_layout;
    QList<QString> m_order;
    QHash<QString, Section> m_sections;
};
