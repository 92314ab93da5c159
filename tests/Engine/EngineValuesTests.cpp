/*
 * Holds the engine's value types to exact results: the sentences of its errors, the equality of
 * its states and the raw strings of its finish reasons. The tests build the values directly, with
 * no engine or model, so a failure here lies in the value types themselves.
 */
#include "Engine/EngineValues.h"

#include <gtest/gtest.h>

TEST(EngineError, SentencesAreVerbatim) {
    struct Case {
        EngineError error;
        const char16_t* sentence;
    };
    // An empty detail leaves the colon and the space at the end of the sentence; nothing is
    // trimmed.
    const Case cases[] = {
        {EngineError::modelDirectoryInvalid(QStringLiteral("/m/a b/")),
         u"The model folder is missing required files (config.json, weights, tokenizer): /m/a b/"},
        {EngineError::loadFailed(QStringLiteral("o/n"), QString()), u"Could not load o/n: "},
        {EngineError::loadFailed(QStringLiteral("o/n"), QStringLiteral("bad header")),
         u"Could not load o/n: bad header"},
        {EngineError::unsupportedArchitecture(QStringLiteral("unknown")),
         u"This model's architecture \u201Cunknown\u201D is not supported by the MLX engine yet."},
        {EngineError::outOfMemory(QStringLiteral("o/n")),
         u"Not enough memory to load o/n. Try a smaller quantization (e.g. 4-bit) or a smaller model."},
        {EngineError::noModelLoaded(), u"No model is loaded. Load a model from the Library first."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.errorDescription(), QString::fromUtf16(c.sentence));
        // what() has to carry UTF-8: the curly quotes in the architecture sentence have no Latin-1
        // form.
        EXPECT_EQ(QString::fromUtf8(c.error.what()), QString::fromUtf16(c.sentence));
    }
}

TEST(EngineState, EqualityTakesCaseAndRepositoryId) {
    const QString a = QStringLiteral("o/a"), b = QStringLiteral("o/b");
    EXPECT_EQ(EngineState::ready(a), EngineState::ready(a));
    EXPECT_NE(EngineState::ready(a), EngineState::generating(a));
    EXPECT_NE(EngineState::ready(a), EngineState::ready(b));
    EXPECT_NE(EngineState::loading(a), EngineState::unloaded());
    // A default-constructed state equals the unloaded one.
    EXPECT_EQ(EngineState::unloaded(), EngineState());
}

TEST(GenerationFinishReason, RawValuesMatchExactly) {
    EXPECT_EQ(generationFinishReasonFromRaw(QStringLiteral("cancelled")), GenerationFinishReason::Cancelled);
    EXPECT_EQ(generationFinishReasonFromRaw(QStringLiteral("stop")), GenerationFinishReason::Stop);
    EXPECT_EQ(generationFinishReasonFromRaw(QStringLiteral("length")), GenerationFinishReason::Length);
    // Matching is case-sensitive, and an unknown or null string gives no value instead of falling
    // back to some reason.
    EXPECT_FALSE(generationFinishReasonFromRaw(QStringLiteral("Cancelled")));
    EXPECT_FALSE(generationFinishReasonFromRaw(QString()));
    // Round trip: each reason's raw string has to lead back to the same reason.
    for (auto r :
         {GenerationFinishReason::Stop, GenerationFinishReason::Length, GenerationFinishReason::Cancelled})
        EXPECT_EQ(generationFinishReasonFromRaw(rawValue(r)), r);
}
