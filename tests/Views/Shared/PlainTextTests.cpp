#include "Views/Shared/PlainText.h"

#include <QAction>
#include <QTextDocument>
#include <gtest/gtest.h>

// What a tooltip shows of a text: Qt reads it as rich text when it looks like markup.
static QString shownToolTip(const QString& tip) {
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

TEST(PlainTextTest, ToolTipsShowTheTextAsWritten) {
    for (const char* text :
         {"Requires an approved Hugging Face token (Settings \u25b8 Models & Storage)",
          "Architecture <b>Llama</b> is not supported", "a < b && c > d", "<img src=x>", ""}) {
        const QString written = QString::fromUtf8(text);
        EXPECT_EQ(shownToolTip(PlainText::toolTip(written)), written) << text;
    }
    EXPECT_EQ(PlainText::toolTip(QStringLiteral("Models & Storage")), QStringLiteral("Models & Storage"))
        << "no entity where no markup is read";
}

TEST(PlainTextTest, MenuTextsKeepTheirAmpersand) {
    QAction action(PlainText::menuText(QStringLiteral("Edit & Resend")));
    // The text a menu draws, with the mnemonic marks taken out.
    EXPECT_EQ(action.iconText(), QStringLiteral("Edit & Resend"));
    EXPECT_EQ(PlainText::menuText(QStringLiteral("Copy")), QStringLiteral("Copy"));
}
