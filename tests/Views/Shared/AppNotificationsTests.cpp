#include "Views/Shared/AppNotifications.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

TEST(AppNotifications, QuoteTextPrefixesEveryLineAndEndsWithAnEmptyLine) {
    EXPECT_EQ(AppNotifications::quoteText(QStringLiteral("one\n\nthree")),
              QStringLiteral("> one\n> \n> three\n\n"));
    EXPECT_EQ(AppNotifications::quoteText(QStringLiteral("single")), QStringLiteral("> single\n\n"));
    EXPECT_EQ(AppNotifications::quoteText(QString()), QStringLiteral("> \n\n"));
}

TEST(AppNotifications, OneApplicationWideObjectCarriesTheFourNames) {
    AppNotifications& center = AppNotifications::shared();
    EXPECT_EQ(&center, &AppNotifications::shared());
    QSignalSpy quote(&center, &AppNotifications::orvikQuoteReply);
    QSignalSpy switcher(&center, &AppNotifications::orvikOpenModelSwitcher);
    QSignalSpy search(&center, &AppNotifications::orvikFocusSearch);
    QSignalSpy exportConversation(&center, &AppNotifications::orvikExportConversation);
    Q_EMIT center.orvikQuoteReply(nullptr, AppNotifications::quoteText(QStringLiteral("hi")));
    Q_EMIT center.orvikOpenModelSwitcher(nullptr);
    ASSERT_EQ(quote.count(), 1);
    EXPECT_EQ(quote.at(0).at(1).toString(), QStringLiteral("> hi\n\n"));
    EXPECT_EQ(switcher.count(), 1);
    EXPECT_EQ(search.count(), 0);
    EXPECT_EQ(exportConversation.count(), 0);
}
