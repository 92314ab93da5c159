#include "Views/Shared/AppNotifications.h"

#include <gtest/gtest.h>

TEST(AppNotifications, QuoteTextPrefixesEveryLineAndEndsWithAnEmptyLine) {
    EXPECT_EQ(AppNotifications::quoteText(QStringLiteral("one\n\nthree")),
              QStringLiteral("> one\n> \n> three\n\n"));
    EXPECT_EQ(AppNotifications::quoteText(QStringLiteral("single")), QStringLiteral("> single\n\n"));
    EXPECT_EQ(AppNotifications::quoteText(QString()), QStringLiteral("> \n\n"));
}
