#pragma once

// One row of the curated catalogue as a card: name, parameter and quantization badges, the
// memory-fit verdict, the blurb and the download footer with the row's size hint.

#include "Services/ModelCatalog.h"
#include "Views/Library/ModelCardFrame.h"

class AppModel;
class DownloadStateFooter;
class VerdictBadge;

class FeaturedModelCard : public ModelCardFrame {
    Q_OBJECT

public:
    FeaturedModelCard(AppModel* app, CatalogModel model, PhysicalMemorySource memory,
                      QWidget* parent = nullptr);

    const CatalogModel& model() const { return m_model; }
    DownloadStateFooter* footer() const { return m_footer; }
    VerdictBadge* verdictBadge() const { return m_verdict; }
    // Judges the row again (the memory figure may have changed).
    void refreshVerdict();

private:
    CatalogModel m_model;
    PhysicalMemorySource m_memory;
    VerdictBadge* m_verdict;
    DownloadStateFooter* m_footer;
};
