/*
 * Checks the rules that turn a download job into the footer's layout and into its texts. One test
 * walks a table of installed flags and job states, and the other compares texts and fractions with
 * literal values or with the shared formatters. Each job is a plain value built in memory, so no
 * widget or download manager takes part.
 */
#include "Services/ByteCountFormat.h"
#include "Views/Library/DownloadStateFooterRules.h"
#include "Views/Shared/Formatters.h"

#include <gtest/gtest.h>

using Layout = DownloadStateFooterRules::Layout;
using State = DownloadTask::State;

namespace {

// With both counts at zero the job gets no file entry, so job(state, 0, 0) is a job with an empty
// file list, not one holding an empty file.
DownloadTask job(State state, qint64 received, qint64 total, std::optional<QString> error = std::nullopt) {
    DownloadTask t;
    t.repoID = "a/b";
    t.state = state;
    if (total > 0 || received > 0) {
        DownloadTask::FileProgress f;
        f.path = "model.safetensors";
        f.totalBytes = total;
        f.receivedBytes = received;
        t.files.append(f);
    }
    t.errorDescription = std::move(error);
    return t;
}

} // namespace

TEST(DownloadStateFooterRules, LayoutFollowsTheStoreFirstThenTheJob) {
    const struct {
        bool installed;
        std::optional<State> state;
        Layout layout;
    } cases[] = {
        {true, State::downloading, Layout::installed},    {true, std::nullopt, Layout::installed},
        {false, std::nullopt, Layout::notDownloaded},     {false, State::queued, Layout::progress},
        {false, State::downloading, Layout::progress},    {false, State::verifying, Layout::progress},
        {false, State::paused, Layout::paused},           {false, State::failed, Layout::failed},
        {false, State::completed, Layout::notDownloaded}, {false, State::cancelled, Layout::notDownloaded},
    };
    for (const auto& c : cases) {
        // A row without a state passes no job at all. A completed job with the installed flag off
        // is expected to read as notDownloaded, since the job alone does not prove that the model
        // is in the store.
        const std::optional<DownloadTask> t = c.state ? std::optional(job(*c.state, 1, 2)) : std::nullopt;
        EXPECT_EQ(DownloadStateFooterRules::layout(c.installed, t), c.layout)
            << c.installed << " " << (c.state ? DownloadTask::stateName(*c.state).toStdString() : "none");
    }
}

TEST(DownloadStateFooterRules, Texts) {
    using namespace DownloadStateFooterRules;
    // The total is zero here, and expecting exactly 0.0 rules out a NaN from dividing by it.
    EXPECT_EQ(fraction(job(State::queued, 0, 0)), 0.0);
    EXPECT_EQ(bytesText(job(State::queued, 0, 0)), formatFileByteCount(0) + " / " + formatFileByteCount(0));
    EXPECT_DOUBLE_EQ(fraction(job(State::downloading, 250, 1000)), 0.25);
    // 999 of 1000 is 99.9%, so the expected 99% shows that the figure is cut, not rounded up to
    // 100% for an unfinished job.
    EXPECT_EQ(pausedText(job(State::paused, 999, 1000)), "Paused at 99%");
    EXPECT_EQ(pausedText(job(State::paused, 0, 0)), "Paused at 0%");
    EXPECT_EQ(failedText(job(State::failed, 0, 0)), "Download failed");
    EXPECT_EQ(failedText(job(State::failed, 0, 0, QString("Disk full."))), "Disk full.");

    QHash<QString, double> speeds;
    EXPECT_EQ(speedText(speeds, "a/b"), std::nullopt);
    speeds.insert("a/b", 1.0);
    EXPECT_EQ(speedText(speeds, "a/b"), formatSpeed(1.0));
    EXPECT_EQ(etaText(std::nullopt), std::nullopt);
    EXPECT_EQ(etaText(120.0), formatETA(120.0));
}
