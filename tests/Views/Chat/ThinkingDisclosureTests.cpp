// The reasoning disclosure: live and done, opened and shut, with and without motion.
#include "DesignSystem/Motion.h"
#include "DesignSystem/OrvikTheme.h"
#include "Views/Chat/ThinkingDisclosure.h"
#include "Views/Markdown/StyledTextView.h"
#include "support/AsyncTestSupport.h"
#include "support/ViewTestKit.h"

#include <QGraphicsOpacityEffect>
#include <QSignalSpy>
#include <gtest/gtest.h>

using TestSupport::spinUntil;

TEST(ThinkingDisclosureTest, DisclosureStates) {
    // 34 characters repeated 60 times make 2040, enough at 500 px to need far more than the 96 px
    // a collapsed live box may take.
    const QString longThinking = QStringLiteral("A step of reasoning that goes on. ").repeated(60);
    ThinkingDisclosure live(longThinking, true);
    // No layout holds the widget, so the test gives it the height it asks for, and has to do so
    // again after each change whose new height it wants to see.
    live.resize(500, live.heightForWidth(500));
    live.show();
    EXPECT_EQ(live.titleButton()->text(), QStringLiteral("Thinking…"));
    EXPECT_TRUE(live.textBox()->isVisible());
    EXPECT_EQ(live.textBox()->height(), 96) << "live and collapsed: cut at 96";
    EXPECT_GT(live.textLabel()->height(), 96);

    ViewTestKit::click(live.titleButton());
    EXPECT_TRUE(live.isExpanded());
    live.resize(500, live.heightForWidth(500));
    EXPECT_GT(live.textBox()->height(), 96) << "opened: whole";

    live.setLive(false);
    EXPECT_EQ(live.titleButton()->text(), QStringLiteral("Thought process"));
    EXPECT_TRUE(live.textBox()->isVisible()) << "keeps its opened state when the text is done";
    ViewTestKit::click(live.titleButton());
    EXPECT_FALSE(live.textBox()->isVisible());
    // Done and shut, the disclosure takes up its title line and nothing more.
    EXPECT_EQ(live.heightForWidth(500), live.titleButton()->sizeHint().height());

    ThinkingDisclosure done(QStringLiteral("<b>short</b>"), false);
    EXPECT_FALSE(done.isExpanded());
    // This disclosure is never shown, so isVisible() would be false in any case; isHidden() tells
    // whether the box itself was hidden.
    EXPECT_TRUE(done.textBox()->isHidden());
    EXPECT_EQ(done.textLabel()->text(), QStringLiteral("<b>short</b>")) << "plain text, never markup";

    // With motion, a press springs the text open from nothing, fading in, and shut again.
    ThinkingDisclosure springy(longThinking.left(400), false);
    springy.resize(500, springy.heightForWidth(500));
    // Counts the height reports during the animation, on which a surrounding row depends to keep
    // up.
    QSignalSpy grew(&springy, &ThinkingDisclosure::contentHeightChanged);
    const int closed = springy.heightForWidth(500);
    // Motion is a setting shared beyond this widget. The outcomes below are stored first and
    // checked only after it is off again.
    Motion::setEnabled(true);
    springy.toggle();
    const auto boxOpacity = [&] {
        const auto* effect = qobject_cast<QGraphicsOpacityEffect*>(springy.textBox()->graphicsEffect());
        // A box without an opacity effect is drawn in full, so it counts as 1.
        return effect ? effect->opacity() : 1.0;
    };
    // Has to catch the box partly open in the first half of the movement; a jump straight to the
    // end would never meet this and the wait would fail.
    const bool opening = spinUntil([&] {
        const int h = springy.heightForWidth(500);
        return h > closed && springy.opening() < 0.5 && boxOpacity() < 1;
    });
    const bool open = spinUntil([&] { return springy.opening() == 1.0; });
    const int opened = springy.heightForWidth(500);
    springy.toggle();
    const bool shutting = spinUntil([&] {
        const int h = springy.heightForWidth(500);
        return h > closed && h < opened && !springy.textBox()->isHidden() && boxOpacity() < 1;
    });
    const bool shut = spinUntil([&] { return springy.textBox()->isHidden(); });
    Motion::setEnabled(false);
    EXPECT_TRUE(opening);
    EXPECT_TRUE(open);
    // A sudden change could be reported once for opening and once for closing, so more than three
    // reports show that steps in between were announced.
    EXPECT_GT(grew.size(), 3) << "the row follows the height on the way";
    EXPECT_TRUE(shutting);
    EXPECT_TRUE(shut);
    EXPECT_EQ(springy.heightForWidth(500), closed);

    // The reasoning's lines are 3 px further apart than the caption font's own.
    const QString threeLines = QStringLiteral("one\ntwo\nthree");
    ThinkingDisclosure lines(threeLines, true);
    StyledTextView tight;
    tight.setContent(threeLines, {});
    tight.setTextFont(lines.textLabel()->textFont());
    EXPECT_EQ(lines.textLabel()->textFont(), OrvikTheme::caption());
    // Both views have the same text and font, so only the line spacing differs. Three lines have
    // two gaps of 3 px between them, so the difference is 6 px and not 9.
    EXPECT_NEAR(lines.textLabel()->heightForWidth(400) - tight.heightForWidth(400), 2 * 3, 1);
}
