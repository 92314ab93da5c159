#include "ViewModels/QuickChatRules.h"

#include <QDateTime>
#include <QTimeZone>
#include <gtest/gtest.h>
#include <optional>
#include <vector>

namespace {

const QString kRepo = QStringLiteral("mlx-community/Qwen3-0.6B-4bit");

LocalModel installed(const QString& repoID) {
    LocalModel model;
    model.repoID = repoID;
    model.directory = QStringLiteral("/models/") + repoID;
    return model;
}

TEST(QuickChatRules, FieldHintAndEnabling) {
    struct Case {
        EngineState state;
        QString hint;
        bool enabled;
    };
    const QString ask = QStringLiteral("Ask Qwen3-0.6B-4bit") + QChar(0x2026);
    const std::vector<Case> cases{
        {EngineState::unloaded(), QStringLiteral("No model loaded"), false},
        {EngineState::loading(kRepo), ask, true},
        {EngineState::ready(kRepo), ask, true},
        {EngineState::generating(kRepo), ask, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QuickChatRules::fieldHint(c.state), c.hint) << c.hint.toStdString();
        EXPECT_EQ(QuickChatRules::fieldEnabled(c.state), c.enabled) << c.hint.toStdString();
    }
    EXPECT_EQ(QuickChatRules::fieldHint(EngineState::ready(QStringLiteral("owner/"))),
              QStringLiteral("Ask owner…"));
}

TEST(QuickChatRules, LoadHintNamesTheMostRecentModelOrAsksForADownload) {
    const QList<LocalModel> models{installed(QStringLiteral("mlx-community/Recent-4bit")),
                                   installed(QStringLiteral("mlx-community/Older-8bit"))};
    const auto hint = QuickChatRules::loadHint(EngineState::unloaded(), models);
    ASSERT_TRUE(hint);
    EXPECT_EQ(hint->text, QStringLiteral("Load Recent-4bit to use Quick Chat"));
    EXPECT_EQ(hint->repoID, QStringLiteral("mlx-community/Recent-4bit"));

    const auto none = QuickChatRules::loadHint(EngineState::unloaded(), {});
    ASSERT_TRUE(none);
    EXPECT_EQ(none->text, QStringLiteral("Download a model in the Library first."));
    EXPECT_EQ(none->repoID, std::nullopt);

    for (const EngineState& state :
         {EngineState::loading(kRepo), EngineState::ready(kRepo), EngineState::generating(kRepo)})
        EXPECT_FALSE(QuickChatRules::loadHint(state, models));
    EXPECT_EQ(QuickChatRules::loadButtonTitle(), QStringLiteral("Load"));
}

TEST(QuickChatRules, SubmitTakesTheTrimmedQuestionOnlyWhenIdleWithAModel) {
    struct Case {
        const char* name;
        QString text;
        bool generating;
        EngineState state;
        std::optional<QString> question;
    };
    const std::vector<Case> cases{
        {"a question", QStringLiteral("  What is 2+2?\n"), false, EngineState::ready(kRepo),
         QStringLiteral("What is 2+2?")},
        {"only spaces and line breaks", QStringLiteral("  \n\t\r\n "), false, EngineState::ready(kRepo),
         std::nullopt},
        {"no-break and ideographic spaces", QStringLiteral("\u00a0\u3000\u2028"), false,
         EngineState::ready(kRepo), std::nullopt},
        {"empty", QString(), false, EngineState::ready(kRepo), std::nullopt},
        {"while an answer streams", QStringLiteral("again"), true, EngineState::ready(kRepo), std::nullopt},
        {"no model", QStringLiteral("hello"), false, EngineState::unloaded(), std::nullopt},
        {"while the model loads", QStringLiteral("hello"), false, EngineState::loading(kRepo),
         QStringLiteral("hello")},
        {"while the main chat generates", QStringLiteral("hello"), false, EngineState::generating(kRepo),
         QStringLiteral("hello")},
        {"inner line breaks stay", QStringLiteral("\nline one\nline two\n"), false, EngineState::ready(kRepo),
         QStringLiteral("line one\nline two")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QuickChatRules::acceptedQuestion(c.text, c.generating, c.state), c.question) << c.name;
}

TEST(QuickChatRules, ScratchConversationIsFreshEachTime) {
    GenerationParams params;
    params.temperature = 0.2f;
    params.maxTokens = 64;
    const QDateTime now(QDate(2025, 3, 1), QTime(12, 0, 5), QTimeZone::utc());
    const Conversation a = QuickChatRules::scratchConversation(params, now);
    const Conversation b = QuickChatRules::scratchConversation(params, now);
    EXPECT_NE(a.id, b.id);
    EXPECT_FALSE(a.id.isNull());
    EXPECT_EQ(a.title, QStringLiteral("New Chat"));
    EXPECT_TRUE(a.messages.isEmpty());
    EXPECT_EQ(a.modelID, std::nullopt);
    EXPECT_EQ(a.systemPrompt, std::nullopt);
    EXPECT_EQ(a.params, params);
    EXPECT_FALSE(a.pinned);
    EXPECT_EQ(a.createdAt, now);
    EXPECT_EQ(a.updatedAt, now);
}

TEST(QuickChatRules, FailureAnswerIsTheSentenceInItalics) {
    EXPECT_EQ(QuickChatRules::failureAnswer(
                  QStringLiteral("No model is loaded. Load a model from the Library first.")),
              QStringLiteral("*No model is loaded. Load a model from the Library first.*"));
}

// The rule's y-up placement (bottom edge at midY + 0.12 h) in y-down screen coordinates.
TEST(QuickChatRules, PanelOriginCentresAcrossWithTheBottomAboveTheMiddle) {
    struct Case {
        const char* name;
        QRect available;
        QSize panel;
        QPoint origin;
    };
    const Case cases[] = {
        {"full screen", {0, 0, 1920, 1080}, {560, 120}, {680, 290}},
        {"below a top panel", {0, 27, 1920, 1053}, {560, 120}, {680, 307}},
        {"a second screen left of and above the first", {-1280, -200, 1280, 1024}, {560, 180}, {-920, 9}},
        {"an odd width rounds to the nearer pixel", {0, 0, 1001, 1000}, {560, 120}, {221, 260}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(QuickChatRules::panelOrigin(c.available, c.panel), c.origin) << c.name;
}

} // namespace
