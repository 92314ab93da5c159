/*
 * Checks the model catalogue from three sides: its contents against a full copy of the table, the
 * rules that hold between a row's fields, and the choices computed from it for a given amount of
 * memory. Rows are named by their 1-based place in the table, so inserting or moving a row shifts
 * the numbers used in the later tests as well as the table itself. Expected picks follow from each
 * row's size, its minimum memory and its place in the table, so changing one of these figures can
 * change several tests.
 */
#include "Platform/PlatformText.h"
#include "Services/ModelCatalog.h"

#include <QSet>
#include <QStringList>
#include <gtest/gtest.h>

namespace {

constexpr quint64 GiB = quint64(1) << 30;
using Category = CatalogModel::Category;
using Verdict = MemoryAdvisor::Verdict;

// Reduces rows to what follows the first slash, so "mlx-community/Qwen3-0.6B-4bit" becomes
// "Qwen3-0.6B-4bit". The expected lists below stay short this way, and a failed comparison prints
// readable names.
QStringList names(const QList<CatalogModel>& rows) {
    QStringList result;
    for (const CatalogModel& row : rows)
        result << row.repoID.section(u'/', 1);
    return result;
}

// Takes the 1-based number of a row, so row(1) is index 0 and row(30) is the last. The reference
// points into the list that featured() returns, so that list has to outlive the call.
const CatalogModel& row(int number) {
    return ModelCatalog::featured().at(number - 1);
}

// Every row as the catalogue's table lists it, in its order.
TEST(ModelCatalog, EveryRowIsTheTablesRow) {
    struct Row {
        const char16_t* repoID;
        const char16_t* params;
        const char16_t* quant;
        double sizeGB;
        qint64 minRAMGB;
        // Compared as a list, so the order counts as well as the members: {coding, large} is not
        // {large, coding}.
        QList<Category> categories;
        const char16_t* blurb;
    };
    const Row table[] = {
        {u"mlx-community/Qwen3-0.6B-4bit",
         u"0.6B",
         u"4bit",
         0.35,
         8,
         {Category::tiny, Category::general},
         u"Smallest useful chat model; instant loads."},
        {u"mlx-community/LFM2.5-1.2B-Instruct-4bit",
         u"1.2B",
         u"4bit",
         0.66,
         8,
         {Category::tiny, Category::general},
         u"Liquid AI's 2026 edge model; punchy and very fast."},
        {u"mlx-community/Llama-3.2-1B-Instruct-4bit",
         u"1B",
         u"4bit",
         0.71,
         8,
         {Category::tiny, Category::general},
         u"The classic 1B; most-downloaded tiny LLM."},
        {u"mlx-community/gemma-3-1b-it-qat-4bit",
         u"1B",
         u"QAT-4bit",
         0.77,
         8,
         {Category::tiny, Category::general},
         u"Google QAT checkpoint \u2014 best quality-per-byte at 1B."},
        {u"mlx-community/Qwen3-1.7B-4bit",
         u"1.7B",
         u"4bit",
         0.98,
         8,
         {Category::tiny, Category::general, Category::reasoning},
         u"Hybrid thinking modes in under 1 GB."},
        {u"mlx-community/SmolLM3-3B-4bit",
         u"3B",
         u"4bit",
         1.75,
         8,
         {Category::tiny, Category::general},
         u"HF's fully-open 3B; long context, optional reasoning."},
        {u"mlx-community/Llama-3.2-3B-Instruct-4bit",
         u"3B",
         u"4bit",
         1.82,
         8,
         {Category::tiny, Category::general},
         u"The default \u201Cruns anywhere\u201D pick."},
        {u"mlx-community/Qwen3-4B-Instruct-2507-4bit",
         u"4B",
         u"4bit",
         2.28,
         8,
         {Category::tiny, Category::general},
         u"2507 refresh \u2014 best \u22644B all-rounder."},
        {u"mlx-community/gemma-3-4b-it-qat-4bit",
         u"4B",
         u"QAT-4bit",
         3.03,
         8,
         {Category::tiny, Category::general},
         u"Vision-capable 4B with QAT quality."},
        {u"mlx-community/Llama-3.1-8B-Instruct-4bit",
         u"8B",
         u"4bit",
         4.53,
         16,
         {Category::mid, Category::general},
         u"The reference 8B; huge prompt/finetune ecosystem."},
        {u"mlx-community/Qwen3-8B-4bit",
         u"8B",
         u"4bit",
         4.62,
         16,
         {Category::mid, Category::general, Category::reasoning},
         u"Best-selling 8B; thinking mode on demand."},
        {u"mlx-community/gemma-3-12b-it-qat-4bit",
         u"12B",
         u"QAT-4bit",
         8.07,
         16,
         {Category::mid, Category::general},
         u"Sweet spot for 16 GB Macs; strong writing."},
        {u"mlx-community/Qwen3.5-9B-OptiQ-4bit",
         u"9B",
         u"OptiQ-4bit",
         8.22,
         16,
         {Category::mid, Category::general},
         u"2026 Qwen3.5 generation; top mid-size quality."},
        {u"mlx-community/phi-4-4bit",
         u"14.7B",
         u"4bit",
         8.26,
         16,
         {Category::mid, Category::general, Category::reasoning},
         u"Microsoft dense 14B; excels at math and STEM."},
        {u"mlx-community/Qwen3-14B-4bit",
         u"14B",
         u"4bit",
         8.32,
         16,
         {Category::mid, Category::general, Category::reasoning},
         u"Stronger sibling of Qwen3-8B; 16 GB flagship."},
        {u"mlx-community/gpt-oss-20b-MXFP4-Q8",
         u"20.9B MoE",
         u"MXFP4-Q8",
         12.1,
         16,
         {Category::mid, Category::general, Category::reasoning},
         u"OpenAI's open-weights MoE; most-downloaded LLM in the org."},
        {u"mlx-community/Mistral-Small-3.2-24B-Instruct-2506-4bit",
         u"24B",
         u"4bit",
         13.28,
         24,
         {Category::large, Category::general},
         u"Fast dense 24B, low hallucination, good tool use."},
        {u"mlx-community/gemma-3-27b-it-qat-4bit",
         u"27B",
         u"QAT-4bit",
         16.87,
         32,
         {Category::large, Category::general},
         u"Gemma 3 flagship with QAT; superb chat quality."},
        {u"mlx-community/GLM-4.7-Flash-4bit",
         u"30B MoE",
         u"4bit",
         16.87,
         32,
         {Category::large, Category::general, Category::coding},
         u"Zhipu's 2026 fast MoE; strong agentic coding."},
        {u"mlx-community/Qwen3-30B-A3B-Instruct-2507-4bit",
         u"30B-A3B MoE",
         u"4bit",
         17.2,
         32,
         {Category::large, Category::general},
         u"3B active params \u2192 big-model quality at small-model speed."},
        {u"mlx-community/Qwen3-32B-4bit",
         u"32B",
         u"4bit",
         18.45,
         32,
         {Category::large, Category::general, Category::reasoning},
         u"Dense 32B with thinking; slower but deeper than the MoE."},
        {u"mlx-community/Qwen3.6-27B-OptiQ-4bit",
         u"27B",
         u"OptiQ-4bit",
         20.0,
         32,
         {Category::large, Category::general},
         u"2026 Qwen3.6 dense; MTP head \u22481.4\u00D7 faster decode."},
        {u"mlx-community/Qwen3.6-35B-A3B-OptiQ-4bit",
         u"35B-A3B MoE",
         u"OptiQ-4bit",
         24.69,
         48,
         {Category::large, Category::general},
         u"2026 successor to Qwen3-30B-A3B."},
        {u"mlx-community/Llama-3.3-70B-Instruct-4bit",
         u"70B",
         u"4bit",
         39.71,
         64,
         {Category::large, Category::general},
         u"The 70B reference; 64 GB+ Macs only."},
        {u"mlx-community/Qwen2.5-Coder-7B-Instruct-4bit",
         u"7B",
         u"4bit",
         4.3,
         16,
         {Category::coding},
         u"The default small local code model."},
        {u"mlx-community/Qwen2.5-Coder-14B-Instruct-4bit",
         u"14B",
         u"4bit",
         8.32,
         16,
         {Category::coding},
         u"Noticeably better completions on 16 GB Macs."},
        {u"mlx-community/Qwen3-Coder-30B-A3B-Instruct-4bit",
         u"30B-A3B MoE",
         u"4bit",
         17.2,
         32,
         {Category::coding, Category::large},
         u"Best local coding model for 32 GB; fast agentic loops."},
        {u"mlx-community/DeepSeek-R1-0528-Qwen3-8B-4bit",
         u"8B",
         u"4bit",
         4.62,
         16,
         {Category::reasoning},
         u"R1-0528 distill onto Qwen3-8B; visible chain-of-thought."},
        {u"mlx-community/DeepSeek-R1-Distill-Qwen-14B-4bit",
         u"14B",
         u"4bit",
         8.32,
         16,
         {Category::reasoning},
         u"Most-downloaded R1 distill; great math on 16 GB."},
        {u"mlx-community/Qwen3-30B-A3B-Thinking-2507-4bit",
         u"30B-A3B MoE",
         u"4bit",
         17.2,
         32,
         {Category::reasoning, Category::large},
         u"Current best local reasoner under 32 GB."},
    };
    const auto& rows = ModelCatalog::featured();
    // Stops the test on a different row count, because the loop below indexes table by the
    // catalogue's size and would run past the end if the catalogue were longer.
    ASSERT_EQ(rows.size(), qsizetype(std::size(table)));
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const Row& expected = table[i];
        const CatalogModel& actual = rows.at(i);
        // Labels a failure with the same 1-based number that row() takes.
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(actual.repoID, QString::fromUtf16(expected.repoID));
        EXPECT_EQ(actual.params, QString::fromUtf16(expected.params));
        EXPECT_EQ(actual.quant, QString::fromUtf16(expected.quant));
        // Allows a difference of a few units in the last place; the exact byte count of a size is
        // checked separately, through sizeBytes().
        EXPECT_DOUBLE_EQ(actual.sizeGB, expected.sizeGB);
        EXPECT_EQ(actual.minRAMGB, expected.minRAMGB);
        EXPECT_EQ(actual.categories, expected.categories);
        // The catalogue's words, in this platform's: no "Macs" on Linux.
        EXPECT_EQ(actual.blurb, PlatformText::text(QString::fromUtf16(expected.blurb)));
#ifndef Q_OS_MACOS
        // Rows 12, 24 and 26 are the ones whose table text says "Macs". Comparing with
        // PlatformText's result alone would still pass if the text came through unreplaced, so the
        // word is looked for directly.
        EXPECT_FALSE(actual.blurb.contains(QStringLiteral("Mac"))) << actual.blurb.toStdString();
#endif
    }
}

// Checks rules across the rows rather than literal values, so a row added with a repeated id, an
// empty text or a size class that disagrees with its memory figure is caught even if the table
// copy above was changed along with it.
TEST(ModelCatalog, TableKeepsItsShape) {
    const auto& rows = ModelCatalog::featured();
    ASSERT_EQ(rows.size(), 30);
    QSet<QString> ids;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        const CatalogModel& r = rows.at(i);
        SCOPED_TRACE(r.repoID.toStdString());
        EXPECT_TRUE(r.repoID.startsWith(QStringLiteral("mlx-community/")));
        EXPECT_FALSE(ids.contains(r.repoID));
        ids.insert(r.repoID);
        // The id is the repository id, so the uniqueness checked just above holds for id() too.
        EXPECT_EQ(r.id(), r.repoID);
        EXPECT_FALSE(r.params.isEmpty() || r.quant.isEmpty() || r.blurb.isEmpty() || r.categories.isEmpty());

        // At most one size class, and it agrees with the row's memory figure.
        int sizeClasses = 0;
        // The memory figure is checked only for rows that carry a size class. Row 25 is {coding}
        // with 16 GB and passes through with sizeClasses at 0, while row 27 is {coding, large}
        // with 32 GB and meets the large range.
        for (const Category c : r.categories) {
            if (c == Category::tiny || c == Category::mid || c == Category::large)
                ++sizeClasses;
            if (c == Category::tiny) {
                EXPECT_EQ(r.minRAMGB, 8);
            } else if (c == Category::mid) {
                EXPECT_EQ(r.minRAMGB, 16);
            } else if (c == Category::large) {
                EXPECT_TRUE(r.minRAMGB >= 24 && r.minRAMGB <= 64);
            }
        }
        EXPECT_LE(sizeClasses, 1);
        // The last six rows are the topic rows: a topic comes first.
        if (i >= 24) {
            EXPECT_TRUE(r.categories.first() == Category::coding ||
                        r.categories.first() == Category::reasoning);
        } else {
            EXPECT_EQ(sizeClasses, 1);
        }
    }
    // The texts are kept exactly, typographic characters included.
    EXPECT_EQ(row(7).blurb, QString::fromUtf16(u"The default \u201Cruns anywhere\u201D pick."));
    EXPECT_EQ(row(22).blurb,
              QString::fromUtf16(u"2026 Qwen3.6 dense; MTP head \u22481.4\u00D7 faster decode."));
    EXPECT_EQ(row(16).params, QStringLiteral("20.9B MoE"));
    EXPECT_EQ(row(16).quant, QStringLiteral("MXFP4-Q8"));
    EXPECT_EQ(row(30).categories, (QList<Category>{Category::reasoning, Category::large}));
}

TEST(ModelCatalog, StarterPicksForFourPerMachineSize) {
    const struct {
        quint64 physical;
        QStringList expected;
    } cases[] = {
        {0, {"Qwen3-0.6B-4bit"}},
        {8 * GiB,
         {"Qwen3-0.6B-4bit", "gemma-3-4b-it-qat-4bit", "Qwen3-4B-Instruct-2507-4bit",
          "Llama-3.2-3B-Instruct-4bit"}},
        // Just under 16 GiB counts as 15 whole gibibytes: the 16 GiB rows are out.
        {16 * GiB - 1,
         {"Qwen3-0.6B-4bit", "gemma-3-4b-it-qat-4bit", "Qwen3-4B-Instruct-2507-4bit",
          "Llama-3.2-3B-Instruct-4bit"}},
        {16 * GiB,
         {"Qwen3-0.6B-4bit", "Qwen3-14B-4bit", "Qwen2.5-Coder-14B-Instruct-4bit",
          "DeepSeek-R1-Distill-Qwen-14B-4bit"}},
        {24 * GiB,
         {"Qwen3-0.6B-4bit", "Mistral-Small-3.2-24B-Instruct-2506-4bit", "gpt-oss-20b-MXFP4-Q8",
          "Qwen3-14B-4bit"}},
        {32 * GiB,
         {"Qwen3-0.6B-4bit", "Qwen3.6-27B-OptiQ-4bit", "Qwen3-32B-4bit", "Qwen3-30B-A3B-Instruct-2507-4bit"}},
        {48 * GiB,
         {"Qwen3-0.6B-4bit", "Qwen3.6-35B-A3B-OptiQ-4bit", "Qwen3.6-27B-OptiQ-4bit", "Qwen3-32B-4bit"}},
        {64 * GiB,
         {"Qwen3-0.6B-4bit", "Llama-3.3-70B-Instruct-4bit", "Qwen3.6-35B-A3B-OptiQ-4bit",
          "Qwen3.6-27B-OptiQ-4bit"}},
        {512 * GiB,
         {"Qwen3-0.6B-4bit", "Llama-3.3-70B-Instruct-4bit", "Qwen3.6-35B-A3B-OptiQ-4bit",
          "Qwen3.6-27B-OptiQ-4bit"}},
    };
    // The label divides in whole numbers, so the case one byte short of 16 GiB is reported as 15
    // GiB.
    for (const auto& c : cases)
        EXPECT_EQ(names(ModelCatalog::starterPicks(4, c.physical)), c.expected) << c.physical / GiB << " GiB";
}

TEST(ModelCatalog, StarterPickCountsAndTieOrder) {
    // Row 1 is given whatever the count, so a count of 0 or below still yields one row, the same
    // as a count of 1.
    for (const qsizetype count : {-1, 0, 1})
        EXPECT_EQ(ModelCatalog::starterPicks(count, 64 * GiB), QList<CatalogModel>{row(1)}) << count;

    // All thirty on 64 GiB: row 1, then by size largest first, equal sizes in table order.
    const QList<int> bySize{24, 23, 22, 21, 20, 27, 30, 18, 19, 17, 16, 15, 26, 29, 14,
                            13, 12, 11, 28, 10, 25, 9,  8,  7,  6,  5,  4,  3,  2};
    QList<CatalogModel> expected{row(1)};
    for (const int number : bySize)
        expected << row(number);
    // Asking for 100 gives the thirty rows there are; the count is an upper bound, not a promise.
    const QList<CatalogModel> all = ModelCatalog::starterPicks(100, 64 * GiB);
    EXPECT_EQ(names(all), names(expected));
    // The names alone would not notice a row whose other fields were altered on the way, so the
    // rows are compared whole as well.
    EXPECT_EQ(all, expected);
}

TEST(ModelCatalog, RowVerdictsJudgeDecimalGigabytes) {
    // On 16 GiB the limits are about 10.31 and 12.88 decimal GB, which puts 8.07, 12.1 and 13.28
    // GB in the three verdicts. Row 16 is the one that tells the units apart: 12.1 binary
    // gigabytes would be about 12.99 billion bytes, over the upper limit, and the verdict would
    // turn from tight to tooLarge.
    EXPECT_EQ(row(12).verdict(16 * GiB), Verdict::fits);
    EXPECT_EQ(row(16).verdict(16 * GiB), Verdict::tight);
    EXPECT_EQ(row(17).verdict(16 * GiB), Verdict::tooLarge);
    // On 8 GiB the limits are about 5.15 and 6.44 decimal GB, so 4.53 GB fits although this row's
    // minimum is 16 GB. The verdict looks at size alone; the minimum matters to the starter picks.
    EXPECT_EQ(row(10).verdict(8 * GiB), Verdict::fits);
    EXPECT_EQ(row(12).verdict(8 * GiB), Verdict::tooLarge);
    EXPECT_EQ(row(1).sizeBytes(), 350'000'000);
    // The machine's own figure: with any real memory the smallest row fits.
    EXPECT_EQ(row(1).verdict(), Verdict::fits);
    EXPECT_EQ(ModelCatalog::starterPicks(4).first(), row(1));
}

TEST(ModelCatalog, CategoryRawValues) {
    const QStringList raw{"tiny", "mid", "large", "coding", "reasoning", "general"};
    // The list fixes both the spelling and the order of allCategories(). The sizes must agree
    // before the loop, since it uses one index for both lists.
    ASSERT_EQ(CatalogModel::allCategories().size(), raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(CatalogModel::rawValue(CatalogModel::allCategories().at(i)), raw.at(i));
        // The lookup gives an optional, and an empty one never equals a category, so an unknown
        // name fails here rather than passing by default.
        EXPECT_EQ(CatalogModel::categoryFromRawValue(raw.at(i)), CatalogModel::allCategories().at(i));
    }
    EXPECT_FALSE(CatalogModel::categoryFromRawValue(QStringLiteral("Tiny")).has_value());
    EXPECT_FALSE(CatalogModel::categoryFromRawValue(QStringLiteral("small")).has_value());
}

TEST(ModelCatalog, EqualityAndHashTakeEveryField) {
    // A copy, so the edits below leave the shared catalogue row as it is.
    const CatalogModel base = row(15);
    // Equal values must hash alike under the same seed, or a QSet could hold the same row twice.
    EXPECT_EQ(qHash(base, 7), qHash(row(15), 7));
    CatalogModel other = base;
    other.blurb += u'.';
    EXPECT_NE(other, base);
    other = base;
    // Row 15 ends with reasoning, so this leaves {mid, general}: a shorter category list alone
    // makes two rows unequal.
    other.categories.removeLast();
    EXPECT_NE(other, base);
    // Rows 15, 26 and 29 share a size but are different rows.
    EXPECT_NE(row(15), row(26));
    // A set merges elements only when they compare equal, so a size of 30 means that no two rows
    // are equal, even if some hashes collide.
    EXPECT_EQ(QSet<CatalogModel>(ModelCatalog::featured().begin(), ModelCatalog::featured().end()).size(),
              30);
}

} // namespace
