#include "App/Runners/VerifyReport.h"

#include "Models/LocalModel.h"

#include <cmath>

namespace VerifyReport {

namespace {

bool allPassed(const VerifyRunner::RunResult& r) {
    for (const VerifyRunner::Mark* mark :
         {&r.download, &r.load, &r.generate, &r.multiTurn, &r.cancel, &r.unload})
        if (*mark != VerifyRunner::Mark::passed)
            return false;
    return true;
}

QString table(const QList<VerifyRunner::RunResult>& results) {
    QString text = QStringLiteral(
        "| Model | Download | Load | Generate | Multi-turn | Cancel | Unload | tok/s | TTFT |\n"
        "|---|---|---|---|---|---|---|---|---|\n");
    for (const VerifyRunner::RunResult& r : results) {
        text += QStringLiteral("| ") + shortModelName(r.repoID);
        for (const VerifyRunner::Mark* mark :
             {&r.download, &r.load, &r.generate, &r.multiTurn, &r.cancel, &r.unload})
            text += QStringLiteral(" | ") + VerifyRunner::markText(*mark);
        text +=
            QStringLiteral(" | ") + (r.tokensPerSecond ? QString::asprintf("%.1f", *r.tokensPerSecond)
                                                       : VerifyRunner::markText(VerifyRunner::Mark::notRun));
        text += QStringLiteral(" | ") + (r.ttft ? QString::asprintf("%.2fs", *r.ttft)
                                                : VerifyRunner::markText(VerifyRunner::Mark::notRun));
        text += QStringLiteral(" |\n");
    }
    return text;
}

} // namespace

CatalogueCheck listed(const QString& repoID, qsizetype fileCount, qint64 totalBytes, double catalogueGB) {
    const double gigabytes = double(totalBytes) / 1e9;
    // A catalogue size of 0 gives NaN or infinity here, and neither is below 0.1.
    const bool agrees = std::fabs(gigabytes - catalogueGB) / catalogueGB < 0.1;
    const QString size =
        agrees ? VerifyRunner::markText(VerifyRunner::Mark::passed) + QString::asprintf(" %.2f GB", gigabytes)
               : QStringLiteral("\u26A0\uFE0F") +
                     QString::asprintf(" %.2f GB (catalog says %.2f)", gigabytes, catalogueGB);
    return {repoID,
            VerifyRunner::markText(VerifyRunner::Mark::passed) + QLatin1Char(' ') +
                QString::number(fileCount) + QStringLiteral(" files"),
            size, VerifyRunner::Mark::passed};
}

CatalogueCheck unlisted(const QString& repoID, const QString& sentence) {
    return {repoID, VerifyRunner::markText(VerifyRunner::Mark::failed) + QLatin1Char(' ') + sentence,
            VerifyRunner::markText(VerifyRunner::Mark::notRun), VerifyRunner::Mark::failed};
}

Report render(const QList<VerifyRunner::RunResult>& results, const QList<CatalogueCheck>& catalogue) {
    Report report;
    for (const CatalogueCheck& c : catalogue)
        report.text += QStringLiteral("  ") + c.repoID + QStringLiteral(": ") + c.listing +
                       QStringLiteral(" \u00B7 ") + c.size + QLatin1Char('\n');
    report.text += QLatin1Char('\n') + table(results) + QLatin1Char('\n');

    bool failures = false;
    for (const VerifyRunner::RunResult& r : results)
        failures = failures || !allPassed(r);
    for (const CatalogueCheck& c : catalogue)
        failures = failures || c.mark != VerifyRunner::Mark::passed;
    report.text +=
        failures ? QStringLiteral("\nVERIFY: FAILURES PRESENT\n") : QStringLiteral("\nVERIFY: ALL GREEN\n");

    for (const VerifyRunner::RunResult& r : results)
        if (!r.note.isEmpty())
            report.text += QStringLiteral("  note[") + shortModelName(r.repoID) + QStringLiteral("]: ") +
                           r.note + QLatin1Char('\n');
    report.status = failures ? 1 : 0;
    return report;
}

} // namespace VerifyReport
