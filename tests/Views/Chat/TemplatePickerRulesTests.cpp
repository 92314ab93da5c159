/*
 * Checks how the picker's sections are put together, on plain lists and without a widget. Built-in
 * templates, the user's own and a list of categories go in, and sections come out in the order of
 * that list. Each result is flattened to strings, so one comparison covers grouping, order and
 * filtering.
 */
#include "Views/Chat/TemplatePickerRules.h"

#include <gtest/gtest.h>

namespace {

PromptTemplate make(const QString& category, const QString& name, const QString& text, bool builtIn = false) {
    return PromptTemplate{QUuid::createUuid(), name, category, text, builtIn};
}

// A heading is marked with "#", so the flat list still shows where each section begins and an
// empty section would be noticed.
QStringList names(const QList<TemplatePickerRules::Section>& sections) {
    QStringList out;
    for (const auto& s : sections) {
        out.append(u'#' + s.category);
        for (const auto& t : s.templates)
            out.append(t.name);
    }
    return out;
}

} // namespace

TEST(TemplatePickerRules, SectionsFollowTheCategoriesAndTheFilterMatchesNamesOnly) {
    const QList<PromptTemplate> builtIns = {
        make(QStringLiteral("Writing"), QStringLiteral("Fix grammar"), QStringLiteral("{{input}}"), true),
        make(QStringLiteral("Coding"), QStringLiteral("Explain code"), QStringLiteral("grammar {{input}}"),
             true),
        make(QStringLiteral("Writing"), QStringLiteral("Title ideas"), QStringLiteral("x"), true),
    };
    // "Coding" is shared with the built-in templates, whose entries come first in that section.
    // "writing" differs from "Writing" only in its capital and still has to form a section of its
    // own.
    const QList<PromptTemplate> mine = {
        make(QStringLiteral("Coding"), QStringLiteral("My grammar check"), QStringLiteral("y")),
        make(QStringLiteral("writing"), QStringLiteral("Lower-case category"), QStringLiteral("z")),
        make(QStringLiteral("Mine"), QStringLiteral("Standup"), QStringLiteral("w")),
    };
    const QStringList categories = {QStringLiteral("Writing"), QStringLiteral("Coding"),
                                    QStringLiteral("writing"), QStringLiteral("Mine")};
    struct Case {
        QString filter;
        QStringList expected;
    };
    // An empty filter keeps everything. With "GRAMMAR", "writing" and "Mine" have no match and
    // their headings go too.
    const Case cases[] = {
        {{},
         {"#Writing", "Fix grammar", "Title ideas", "#Coding", "Explain code", "My grammar check", "#writing",
          "Lower-case category", "#Mine", "Standup"}},
        // Capitals match lower case; the template text is not searched.
        {QStringLiteral("GRAMMAR"), {"#Writing", "Fix grammar", "#Coding", "My grammar check"}},
        // A category's name alone matches nothing.
        {QStringLiteral("Coding"), {}},
        {QStringLiteral("zzz"), {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(TemplatePickerRules::sections(categories, builtIns, mine, c.filter)), c.expected)
            << c.filter.toStdString();
}
