#include "Services/ModelCatalog.h"

#include <gtest/gtest.h>

#include <QSet>
#include <QStringList>

namespace {

constexpr quint64 GiB = quint64(1) << 30;
using Category = CatalogModel::Category;
using Verdict = MemoryAdvisor::Verdict;

QStringList names(const QList<CatalogModel>& rows) {
    QStringList result;
    for (const CatalogModel& row : rows)
        result << row.repoID.section(u'/', 1);
    return result;
}

const CatalogModel& row(int number) {
    return ModelCatalog::featured().at(number - 1);
}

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
        EXPECT_EQ(r.id(), r.repoID);
        EXPECT_FALSE(r.params.isEmpty() || r.quant.isEmpty() || r.blurb.isEmpty() || r.categories.isEmpty());

        // At most one size class, and it agrees with the row's memory figure.
        int sizeClasses = 0;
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
            EXPECT_TRUE(r.categories.first() == Category::coding || r.categories.first() == Category::reasoning);
        } else {
            EXPECT_EQ(sizeClasses, 1);
        }
    }
    // The texts are kept exactly, typographic characters included.
    EXPECT_EQ(row(7).blurb, QString::fromUtf16(u"The default \u201Cruns anywhere\u201D pick."));
    EXPECT_EQ(row(22).blurb, QString::fromUtf16(u"2026 Qwen3.6 dense; MTP head \u22481.4\u00D7 faster decode."));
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
         {"Qwen3-0.6B-4bit", "gemma-3-4b-it-qat-4bit", "Qwen3-4B-Instruct-2507-4bit", "Llama-3.2-3B-Instruct-4bit"}},
        // Just under 16 GiB counts as 15 whole gibibytes: the 16 GiB rows are out.
        {16 * GiB - 1,
         {"Qwen3-0.6B-4bit", "gemma-3-4b-it-qat-4bit", "Qwen3-4B-Instruct-2507-4bit", "Llama-3.2-3B-Instruct-4bit"}},
        {16 * GiB,
         {"Qwen3-0.6B-4bit", "Qwen3-14B-4bit", "Qwen2.5-Coder-14B-Instruct-4bit",
          "DeepSeek-R1-Distill-Qwen-14B-4bit"}},
        {24 * GiB,
         {"Qwen3-0.6B-4bit", "Mistral-Small-3.2-24B-Instruct-2506-4bit", "gpt-oss-20b-MXFP4-Q8", "Qwen3-14B-4bit"}},
        {32 * GiB,
         {"Qwen3-0.6B-4bit", "Qwen3.6-27B-OptiQ-4bit", "Qwen3-32B-4bit", "Qwen3-30B-A3B-Instruct-2507-4bit"}},
        {48 * GiB,
         {"Qwen3-0.6B-4bit", "Qwen3.6-35B-A3B-OptiQ-4bit", "Qwen3.6-27B-OptiQ-4bit", "Qwen3-32B-4bit"}},
        {64 * GiB,
         {"Qwen3-0.6B-4bit", "Llama-3.3-70B-Instruct-4bit", "Qwen3.6-35B-A3B-OptiQ-4bit", "Qwen3.6-27B-OptiQ-4bit"}},
        {512 * GiB,
         {"Qwen3-0.6B-4bit", "Llama-3.3-70B-Instruct-4bit", "Qwen3.6-35B-A3B-OptiQ-4bit", "Qwen3.6-27B-OptiQ-4bit"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(ModelCatalog::starterPicks(4, c.physical)), c.expected) << c.physical / GiB << " GiB";
}

TEST(ModelCatalog, StarterPickCountsAndTieOrder) {
    for (const qsizetype count : {-1, 0, 1})
        EXPECT_EQ(ModelCatalog::starterPicks(count, 64 * GiB), QList<CatalogModel>{row(1)}) << count;

    // All thirty on 64 GiB: row 1, then by size largest first, equal sizes in table order.
    const QList<int> bySize{24, 23, 22, 21, 20, 27, 30, 18, 19, 17, 16, 15, 26, 29, 14,
                            13, 12, 11, 28, 10, 25, 9, 8, 7, 6, 5, 4, 3, 2};
    QList<CatalogModel> expected{row(1)};
    for (const int number : bySize)
        expected << row(number);
    const QList<CatalogModel> all = ModelCatalog::starterPicks(100, 64 * GiB);
    EXPECT_EQ(names(all), names(expected));
    EXPECT_EQ(all, expected);
}

TEST(ModelCatalog, RowVerdictsJudgeDecimalGigabytes) {
    EXPECT_EQ(row(12).verdict(16 * GiB), Verdict::fits);
    EXPECT_EQ(row(16).verdict(16 * GiB), Verdict::tight);
    EXPECT_EQ(row(17).verdict(16 * GiB), Verdict::tooLarge);
    EXPECT_EQ(row(10).verdict(8 * GiB), Verdict::fits);
    EXPECT_EQ(row(12).verdict(8 * GiB), Verdict::tooLarge);
    EXPECT_EQ(row(1).sizeBytes(), 350'000'000);
    // The machine's own figure: with any real memory the smallest row fits.
    EXPECT_EQ(row(1).verdict(), Verdict::fits);
    EXPECT_EQ(ModelCatalog::starterPicks(4).first(), row(1));
}

TEST(ModelCatalog, CategoryRawValues) {
    const QStringList raw{"tiny", "mid", "large", "coding", "reasoning", "general"};
    ASSERT_EQ(CatalogModel::allCategories().size(), raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(CatalogModel::rawValue(CatalogModel::allCategories().at(i)), raw.at(i));
        EXPECT_EQ(CatalogModel::categoryFromRawValue(raw.at(i)), CatalogModel::allCategories().at(i));
    }
    EXPECT_FALSE(CatalogModel::categoryFromRawValue(QStringLiteral("Tiny")).has_value());
    EXPECT_FALSE(CatalogModel::categoryFromRawValue(QStringLiteral("small")).has_value());
}

TEST(ModelCatalog, EqualityAndHashTakeEveryField) {
    const CatalogModel base = row(15);
    EXPECT_EQ(qHash(base, 7), qHash(row(15), 7));
    CatalogModel other = base;
    other.blurb += u'.';
    EXPECT_NE(other, base);
    other = base;
    other.categories.removeLast();
    EXPECT_NE(other, base);
    // Rows 15, 26 and 29 share a size but are different rows.
    EXPECT_NE(row(15), row(26));
    EXPECT_EQ(QSet<CatalogModel>(ModelCatalog::featured().begin(), ModelCatalog::featured().end()).size(), 30);
}

} // namespace
