// The chip's and switcher's rules, as tables of cases.
#include "DesignSystem/OrvikTheme.h"
#include "Views/Chat/ModelChipRules.h"

#include <gtest/gtest.h>

using Verdict = MemoryAdvisor::Verdict;
using ModelChipRules::Indicator;
using ModelChipRules::TextStyle;

namespace {

// Checks the rules behind the model chip and its switcher as plain functions, with no widget or
// engine involved. Most of the tests run a table of cases, each pairing the inputs with the
// expected result. A memory verdict worked out from model size and memory feeds the rules for
// switcher rows, while the engine state and the installed model decide the chip's text and look.
// This helper fills in only the repo id and the quantization label, the model fields that the
// title cases vary.
std::optional<LocalModel> installed(const QString& repoID, std::optional<QString> quantization) {
    LocalModel model;
    model.repoID = repoID;
    model.quantization = std::move(quantization);
    return model;
}

} // namespace

// The title is the last non-empty part of the repo id. When the model is known and has a label,
// "-<label>" is taken out of the name and the label follows after a dot; otherwise the name stays
// whole.
TEST(ModelChipRules, ChipTitleTable) {
    struct Case {
        QString repoID;
        std::optional<LocalModel> model;
        QString title;
    };
    const QString qwen = QStringLiteral("mlx-community/Qwen3-0.6B-4bit");
    // In "a/m-8bit-x-8bit" the owner goes first, then both occurrences of "-8bit", not just the
    // last, which leaves "m-x" and gives "m-x · 8bit". In "a/m_4bit" the underscore does not match
    // the hyphen, so the name keeps its ending.
    const QList<Case> cases{
        {qwen, installed(qwen, QStringLiteral("4bit")), QStringLiteral("Qwen3-0.6B · 4bit")},
        {qwen, installed(qwen, std::nullopt), QStringLiteral("Qwen3-0.6B-4bit")},
        {qwen, std::nullopt, QStringLiteral("Qwen3-0.6B-4bit")}, // no longer in the store
        // Only an exact, case-sensitive "-<label>" goes; the suffix is appended all the same.
        {QStringLiteral("a/Qwen3-0.6B-4BIT"),
         installed(QStringLiteral("a/Qwen3-0.6B-4BIT"), QStringLiteral("4bit")),
         QStringLiteral("Qwen3-0.6B-4BIT · 4bit")},
        {QStringLiteral("a/m-8bit-x-8bit"),
         installed(QStringLiteral("a/m-8bit-x-8bit"), QStringLiteral("8bit")), QStringLiteral("m-x · 8bit")},
        {QStringLiteral("a/m_4bit"), installed(QStringLiteral("a/m_4bit"), QStringLiteral("4bit")),
         QStringLiteral("m_4bit · 4bit")},
        {QStringLiteral("owner/name/"), std::nullopt, QStringLiteral("name")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ModelChipRules::chipTitle(c.repoID, c.model), c.title) << c.repoID.toStdString();
}

TEST(ModelChipRules, ChipLookPerEngineState) {
    const QString repo = QStringLiteral("mlx-community/Qwen3-0.6B-4bit");
    // The same model is passed for every state, including unloaded, where the expected text must
    // not mention it.
    const auto model = installed(repo, QStringLiteral("4bit"));
    struct Case {
        EngineState state;
        bool anyInstalled;
        Indicator indicator;
        QString text;
        TextStyle style;
        DynamicColor color;
    };
    // Loading shows the short name with its label still attached; ready and generating split the
    // label off and look the same. The installed flag is varied only for the unloaded state, where
    // it chooses between the two prompts.
    const QList<Case> cases{
        {EngineState::loading(repo), true, Indicator::spinner, QStringLiteral("Loading Qwen3-0.6B-4bit…"),
         TextStyle::caption, OrvikTheme::textSecondary},
        {EngineState::ready(repo), true, Indicator::readyDot, QStringLiteral("Qwen3-0.6B · 4bit"),
         TextStyle::bodyEmphasis, OrvikTheme::textPrimary},
        {EngineState::generating(repo), true, Indicator::readyDot, QStringLiteral("Qwen3-0.6B · 4bit"),
         TextStyle::bodyEmphasis, OrvikTheme::textPrimary},
        {EngineState::unloaded(), true, Indicator::idleDot, QStringLiteral("Choose a model"), TextStyle::body,
         OrvikTheme::textSecondary},
        {EngineState::unloaded(), false, Indicator::idleDot, QStringLiteral("No model"), TextStyle::body,
         OrvikTheme::textSecondary},
    };
    for (const Case& c : cases) {
        const auto look = ModelChipRules::chipLook(c.state, c.anyInstalled, model);
        EXPECT_EQ(look.indicator, c.indicator) << c.text.toStdString();
        EXPECT_EQ(look.text, c.text);
        EXPECT_EQ(look.style, c.style) << c.text.toStdString();
        EXPECT_EQ(look.color, c.color) << c.text.toStdString();
    }
}

// The bounds are tested to the byte, so a change in the arithmetic that rounds differently shows
// up here.
TEST(ModelChipRules, VerdictBoundsAreInclusive) {
    // 10 GiB: 0.6x and 0.75x are whole byte counts, so the bounds themselves can be tried.
    const quint64 memory = 10737418240ULL;
    struct Case {
        qint64 size;
        quint64 memory;
        Verdict verdict;
    };
    // For 10 GiB, 0.6x is 6442450944 bytes and still fits, while 0.75x is 8053063680 and is still
    // tight. With zero memory even a single byte is too large, so an unreadable figure never lets
    // a model through.
    const QList<Case> cases{
        {6442450944, memory, Verdict::fits},     // exactly 0.6x
        {6442450945, memory, Verdict::tight},    // one byte more
        {8053063680, memory, Verdict::tight},    // exactly 0.75x
        {8053063681, memory, Verdict::tooLarge}, // one byte more
        {600, 1000, Verdict::fits},
        {750, 1000, Verdict::tight},
        {751, 1000, Verdict::tooLarge},
        {1, 0, Verdict::tooLarge}, // memory unreadable
    };
    for (const Case& c : cases)
        EXPECT_EQ(MemoryAdvisor::verdict(c.size, c.memory), c.verdict) << c.size << " of " << c.memory;
}

TEST(ModelChipRules, RowsAndUnloadSection) {
    struct Case {
        bool current;
        Verdict verdict;
        bool enabled;
        bool picks;
    };
    // Enabled and picking are separate: the current model's row stays enabled even when too large,
    // but a click on it picks nothing. For other models both follow the verdict, and only too
    // large turns them off.
    const QList<Case> cases{
        {false, Verdict::fits, true, true},       {false, Verdict::tight, true, true},
        {false, Verdict::tooLarge, false, false}, {true, Verdict::fits, true, false},
        {true, Verdict::tooLarge, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ModelChipRules::rowEnabled(c.current, c.verdict), c.enabled);
        EXPECT_EQ(ModelChipRules::picks(c.current, c.verdict), c.picks);
    }
    const QString repo = QStringLiteral("a/b");
    EXPECT_TRUE(ModelChipRules::isCurrent(EngineState::loading(repo), repo))
        << "a model still loading is current";
    EXPECT_TRUE(ModelChipRules::isCurrent(EngineState::generating(repo), repo));
    EXPECT_FALSE(ModelChipRules::isCurrent(EngineState::ready(QStringLiteral("a/c")), repo));
    EXPECT_FALSE(ModelChipRules::isCurrent(EngineState::unloaded(), repo));
    EXPECT_FALSE(ModelChipRules::showsUnload(EngineState::unloaded()));
    // Unload is offered as soon as a load has begun, not only once the model is ready.
    EXPECT_TRUE(ModelChipRules::showsUnload(EngineState::loading(repo)));
    EXPECT_TRUE(ModelChipRules::showsUnload(EngineState::ready(repo)));
    EXPECT_TRUE(ModelChipRules::showsUnload(EngineState::generating(repo)));
}

TEST(ModelChipRules, RowDetailNamesTheOwnerAndTheSize) {
    // The owner is the first non-empty part, so a leading slash is skipped. An id without a slash,
    // or made of slashes alone, is returned as it is.
    const QList<std::pair<QString, QString>> owners{
        {QStringLiteral("mlx-community/Qwen3"), QStringLiteral("mlx-community")},
        {QStringLiteral("/lead/x"), QStringLiteral("lead")},
        {QStringLiteral("solo"), QStringLiteral("solo")},
        {QStringLiteral("///"), QStringLiteral("///")},
    };
    for (const auto& [id, owner] : owners)
        EXPECT_EQ(ModelChipRules::ownerPart(id), owner) << id.toStdString();
    LocalModel model;
    model.repoID = QStringLiteral("mlx-community/Qwen3-0.6B-4bit");
    // Sizes use decimal units: 1,230,000,000 / 10^9 gives 1.23 GB, where binary units would give
    // about 1.15.
    model.sizeBytes = 1'230'000'000;
    EXPECT_EQ(ModelChipRules::rowDetail(model), QStringLiteral("mlx-community · 1.23 GB"));
}
