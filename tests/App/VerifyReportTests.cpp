#include "App/Runners/VerifyReport.h"
#include "App/Runners/VerifyRunner.h"

#include <gtest/gtest.h>

using VerifyReport::CatalogueCheck;
using VerifyRunner::RunResult;

namespace {

RunResult allPassed(const QString& repoID) {
    RunResult r;
    r.repoID = repoID;
    r.download = r.load = r.generate = r.multiTurn = r.cancel = r.unload = VerifyRunner::Mark::passed;
    r.tokensPerSecond = 41.26;
    r.ttft = 0.126;
    return r;
}

} // namespace

TEST(VerifyReport, CatalogueRowsShowTheListingAndWarnOnSizesTenPercentApart) {
    const struct {
        qsizetype files;
        qint64 bytes;
        double catalogueGB;
        const char16_t* size;
    } cases[] = {
        {3, 2'500'000'000, 3.0, u"\u26A0\uFE0F 2.50 GB (catalog says 3.00)"},
        {3, 2'900'000'000, 3.0, u"\u2705 2.90 GB"},
        {2, 3'280'000'000, 3.0, u"\u2705 3.28 GB"},
        {1, 1'000'000'000, 0, u"\u26A0\uFE0F 1.00 GB (catalog says 0.00)"},
        {0, 0, 0, u"\u26A0\uFE0F 0.00 GB (catalog says 0.00)"}, // 0 / 0 is not a number
        {12, 4'620'000'000, 4.62, u"\u2705 4.62 GB"},
    };
    for (const auto& c : cases) {
        const CatalogueCheck row = VerifyReport::listed("mlx-community/x", c.files, c.bytes, c.catalogueGB);
        EXPECT_EQ(row.repoID, "mlx-community/x");
        EXPECT_EQ(row.listing, QString::fromUtf16(u"\u2705 ") + QString::number(c.files) + " files");
        EXPECT_EQ(row.size, QString::fromUtf16(c.size)) << c.bytes << " vs " << c.catalogueGB;
    }
    const CatalogueCheck failed = VerifyReport::unlisted("o/n", "Could not connect to the server.");
    EXPECT_EQ(failed.listing, QString::fromUtf16(u"\u274C Could not connect to the server."));
    EXPECT_EQ(failed.size, QString::fromUtf16(u"\u2013"));
}

TEST(VerifyReport, WholeTextWithTableVerdictAndNotesInOrder) {
    RunResult noDownload;
    noDownload.repoID = "mlx-community/Llama-3.2-1B-Instruct-4bit";
    noDownload.download = VerifyRunner::Mark::failed;
    noDownload.note = "download failed";

    RunResult forgot = allPassed("plain"); // no "/": shown whole
    forgot.multiTurn = VerifyRunner::Mark::failed;
    forgot.tokensPerSecond = 7.04;
    forgot.note = QString::fromUtf16(u"no context carry-over: \u201Cblue\u201D memory not released (2 MB)");

    RunResult brokeOff = allPassed("owner/trailing/"); // named by its last non-empty part
    brokeOff.multiTurn = brokeOff.cancel = brokeOff.unload = VerifyRunner::Mark::failed;
    brokeOff.tokensPerSecond.reset();
    brokeOff.ttft = 2.0;
    brokeOff.note = "The network connection was lost.";

    const QList<RunResult> results{allPassed("mlx-community/Qwen3-0.6B-4bit"), noDownload, forgot, brokeOff};
    const QList<CatalogueCheck> catalogue{
        VerifyReport::listed("mlx-community/a", 4, 350'000'000, 0.35),
        VerifyReport::listed("mlx-community/b", 9, 2'500'000'000, 3.0),
        VerifyReport::unlisted("mlx-community/c", "The request timed out."),
    };

    const VerifyReport::Report report = VerifyReport::render(results, catalogue);
    EXPECT_EQ(report.status, 1);
    EXPECT_EQ(
        report.text,
        QString::fromUtf16(
            u"  mlx-community/a: \u2705 4 files \u00B7 \u2705 0.35 GB\n"
            u"  mlx-community/b: \u2705 9 files \u00B7 \u26A0\uFE0F 2.50 GB (catalog says 3.00)\n"
            u"  mlx-community/c: \u274C The request timed out. \u00B7 \u2013\n"
            u"\n"
            u"| Model | Download | Load | Generate | Multi-turn | Cancel | Unload | tok/s | TTFT |\n"
            u"|---|---|---|---|---|---|---|---|---|\n"
            u"| Qwen3-0.6B-4bit | \u2705 | \u2705 | \u2705 | \u2705 | \u2705 | \u2705 | 41.3 | 0.13s |\n"
            u"| Llama-3.2-1B-Instruct-4bit | \u274C | \u2013 | \u2013 | \u2013 | \u2013 | \u2013 | \u2013 | "
            u"\u2013 |\n"
            u"| plain | \u2705 | \u2705 | \u2705 | \u274C | \u2705 | \u2705 | 7.0 | 0.13s |\n"
            u"| trailing | \u2705 | \u2705 | \u2705 | \u274C | \u274C | \u274C | \u2013 | 2.00s |\n"
            u"\n"
            u"\n"
            u"VERIFY: FAILURES PRESENT\n"
            u"  note[Llama-3.2-1B-Instruct-4bit]: download failed\n"
            u"  note[plain]: no context carry-over: \u201Cblue\u201D memory not released (2 MB)\n"
            u"  note[trailing]: The network connection was lost.\n"));
}

TEST(VerifyReport, AnyMarkButPassedOrAFailedListingFailsTheRunSizeWarningsDoNot) {
    const QList<RunResult> green{allPassed("o/a"), allPassed("o/b")};
    const QList<CatalogueCheck> listedWithWarnings{VerifyReport::listed("o/a", 2, 2'500'000'000, 3.0),
                                                   VerifyReport::listed("o/b", 2, 1, 0)};
    RunResult notRun = allPassed("o/c");
    notRun.unload = VerifyRunner::Mark::notRun;
    RunResult failedLoad = allPassed("o/d");
    failedLoad.load = VerifyRunner::Mark::failed;
    const QList<CatalogueCheck> oneUnlisted{VerifyReport::listed("o/a", 2, 3'000'000'000, 3.0),
                                            VerifyReport::unlisted("o/b", "gone")};

    const struct {
        QList<RunResult> results;
        QList<CatalogueCheck> catalogue;
        int status;
    } cases[] = {
        {green, listedWithWarnings, 0},
        {green, {}, 0},
        {{allPassed("o/a"), notRun}, listedWithWarnings, 1},
        {{failedLoad}, listedWithWarnings, 1},
        {green, oneUnlisted, 1},
    };
    for (const auto& c : cases) {
        const VerifyReport::Report report = VerifyReport::render(c.results, c.catalogue);
        EXPECT_EQ(report.status, c.status);
        const QString verdict = c.status == 0 ? "\n\nVERIFY: ALL GREEN\n" : "\n\nVERIFY: FAILURES PRESENT\n";
        EXPECT_TRUE(report.text.endsWith(verdict)) << report.text.toStdString(); // no notes: nothing after it
    }
}
