#pragma once

#include "App/Runners/VerifyRunner.h"

#include <QList>
#include <QString>

// The closing stage of "--verify": the catalogue rows as listed on the Hub, the results table,
// the verdict and the notes.
namespace VerifyReport {

// One catalogue row: its id, the listing text and the size text.
struct CatalogueCheck {
    QString repoID;
    QString listing;
    QString size;
    VerifyRunner::Mark mark = VerifyRunner::Mark::notRun; // of the listing

    friend bool operator==(const CatalogueCheck&, const CatalogueCheck&) = default;
};

// A row whose listing gave fileCount required files of totalBytes; catalogueGB is the size the
// catalogue states, in decimal gigabytes.
CatalogueCheck listed(const QString& repoID, qsizetype fileCount, qint64 totalBytes, double catalogueGB);
// A row whose listing failed with the sentence.
CatalogueCheck unlisted(const QString& repoID, const QString& sentence);

struct Report {
    QString text;
    int status = 0; // 0 when every check and every listing passed, else 1
};

Report render(const QList<VerifyRunner::RunResult>& results, const QList<CatalogueCheck>& catalogue);

} // namespace VerifyReport
