// The parameter editor: a widget that writes only what the user does.
#include "Views/Shared/DoubleSlider.h"
#include "Views/Shared/ParamsEditor.h"
#include "Views/Shared/PlainLabel.h"
#include "support/ViewTestKit.h"

#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

class ParamsEditorTest : public ::testing::Test {
protected:
    void SetUp() override {
        QObject::connect(&editor, &ParamsEditor::edited, &editor,
                         [this](const GenerationParams& p) { written.push_back(p); });
        editor.resize(320, editor.sizeHint().height());
        ASSERT_TRUE(ViewTestKit::showAndWait(&editor));
    }
    QString valueOf(const char* name) {
        return ViewTestKit::find<PlainLabel>(&editor, QString::fromLatin1(name))->text();
    }
    GenerationParams last() const { return written.back(); }

    ParamsEditor editor;
    std::vector<GenerationParams> written;
};

} // namespace

TEST_F(ParamsEditorTest, ShowingAValueWritesNothingEvenOutsideTheSlidersRange) {
    GenerationParams p;
    p.temperature = 3;
    p.topP = 0.01f;
    p.repetitionPenalty = 9;
    p.maxTokens = 256;
    p.seed = 7;
    editor.setParams(p);
    editor.resize(500, editor.height()); // a relayout moves no value either
    QCoreApplication::processEvents();
    EXPECT_TRUE(written.empty());
    EXPECT_EQ(editor.params(), p);
    EXPECT_EQ(valueOf("temperatureValue"), QStringLiteral("3.00"));
    EXPECT_EQ(valueOf("topPValue"), QStringLiteral("0.01"));
    EXPECT_EQ(valueOf("penaltyValue"), QStringLiteral("9.00"));
    EXPECT_EQ(editor.temperatureSlider()->value(), DoubleSlider::kSteps);
    EXPECT_EQ(editor.maxTokensField()->text(), QStringLiteral("256"));
    EXPECT_EQ(editor.seedField()->text(), QStringLiteral("7"));

    // The user's own key press moves the knob from where it shows, and that is written.
    editor.temperatureSlider()->setFocus();
    QTest::keyClick(editor.temperatureSlider(), Qt::Key_Left);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_FLOAT_EQ(last().temperature, 1.98f);
    EXPECT_EQ(last().maxTokens, 256); // the rest of the value is carried over
    EXPECT_EQ(valueOf("temperatureValue"), QStringLiteral("1.98"));
}

TEST_F(ParamsEditorTest, PenaltyLeftEndAndNearItStoreAbsent) {
    GenerationParams p;
    editor.setParams(p);
    EXPECT_EQ(editor.penaltySlider()->value(), 0);
    EXPECT_EQ(valueOf("penaltyValue"), QStringLiteral("1.00"));

    DoubleSlider* slider = editor.penaltySlider();
    slider->setValue(100); // 1.0005
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(last().repetitionPenalty, std::nullopt);
    slider->setValue(400); // 1.002
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(last().repetitionPenalty, std::optional<float>(1.002f));
    EXPECT_EQ(valueOf("penaltyValue"), QStringLiteral("1.00"));
    slider->setValue(0);
    ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(last().repetitionPenalty, std::nullopt);
}

TEST_F(ParamsEditorTest, EveryKeystrokeInTheFieldsIsWrittenAndTypingIsNotOverwritten) {
    // The owner stores what comes out and shows it again, as the popover does.
    QObject::connect(&editor, &ParamsEditor::edited, &editor,
                     [&](const GenerationParams& p) { editor.setParams(p); });
    ViewTestKit::type(editor.maxTokensField(), QStringLiteral("0"));
    EXPECT_EQ(last().maxTokens, std::nullopt);
    // The stored value is absent, yet the "0" being typed stays in the field.
    EXPECT_EQ(editor.maxTokensField()->text(), QStringLiteral("0"));
    editor.maxTokensField()->clear();
    ViewTestKit::type(editor.maxTokensField(), QStringLiteral("512"));
    EXPECT_EQ(last().maxTokens, 512);
    QTest::keyClick(editor.maxTokensField(), Qt::Key_Backspace);
    EXPECT_EQ(last().maxTokens, 51);

    ViewTestKit::type(editor.seedField(), QStringLiteral("18446744073709551615"));
    EXPECT_EQ(last().seed, std::numeric_limits<quint64>::max());
    ViewTestKit::type(editor.seedField(), QStringLiteral("0"));
    EXPECT_EQ(last().seed, std::nullopt); // …616 is beyond the range
    EXPECT_EQ(editor.seedField()->text(), QStringLiteral("184467440737095516150"));

    // A value stored elsewhere replaces the text.
    GenerationParams other = editor.params();
    other.seed = 5;
    other.maxTokens.reset();
    editor.setParams(other);
    EXPECT_EQ(editor.seedField()->text(), QStringLiteral("5"));
    EXPECT_EQ(editor.maxTokensField()->text(), QString());
    EXPECT_EQ(editor.maxTokensField()->placeholderText(), QStringLiteral("\u221e"));
    EXPECT_EQ(editor.seedField()->placeholderText(), QStringLiteral("random"));
}
