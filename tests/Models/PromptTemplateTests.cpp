#include "Models/Persona.h"
#include "Models/PromptTemplate.h"

#include <gtest/gtest.h>

namespace {

PromptTemplate withText(const QString& text) {
    return PromptTemplate{QUuid::createUuid(), QStringLiteral("n"), QStringLiteral("c"), text, false};
}

TEST(PromptTemplate, VariablesTable) {
    struct Case {
        QString text;
        QStringList expected;
    };
    const Case cases[] = {
        {QStringLiteral("Rewrite this text in a {{tone}} tone:\n\n{{input}}"),
         {QStringLiteral("tone"), QStringLiteral("input")}},
        {QStringLiteral("{{ input }} and {{input}}"), {QStringLiteral("input")}},
        {QStringLiteral("{{}} {{   }}"), {}},
        {QStringLiteral("{{a}} then {{b"), {QStringLiteral("a")}},
        {QStringLiteral("no braces at all"), {}},
        {QStringLiteral("{{a {{b}}"), {QStringLiteral("a {{b")}},
        {QStringLiteral("{{{x}}}"), {QStringLiteral("{x")}},
        {QStringLiteral("{{\ttone\u00A0}} {{\u2003tone}}"), {QStringLiteral("tone")}},
        {QStringLiteral("{{\nline\n}}"), {QStringLiteral("\nline\n")}}, // line breaks are kept
        {QStringLiteral("{{B}} {{b}} {{B}}"), {QStringLiteral("B"), QStringLiteral("b")}},
        {QStringLiteral("}} {{x}}"), {QStringLiteral("x")}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withText(c.text).variables(), c.expected) << c.text.toStdString();
}

TEST(PromptTemplate, RenderFillsOnlyTheTwoSpellings) {
    struct Case {
        QString text;
        QHash<QString, QString> values;
        QString expected;
    };
    const Case cases[] = {
        {QStringLiteral("A {{input}} B {{ input }} C {{input }}"),
         {{QStringLiteral("input"), QStringLiteral("X")}},
         QStringLiteral("A X B X C {{input }}")},
        {QStringLiteral("A {{input}}"), {}, QStringLiteral("A {{input}}")},
        {QStringLiteral("A {{input}}"),
         {{QStringLiteral("other"), QStringLiteral("Y")}},
         QStringLiteral("A {{input}}")},
        {QStringLiteral("{{ tone}} {{tone  }} {{\ttone\t}}"),
         {{QStringLiteral("tone"), QStringLiteral("dry")}},
         QStringLiteral("{{ tone}} {{tone  }} {{\ttone\t}}")},
        {QStringLiteral("{{a}}{{a}}"),
         {{QStringLiteral("a"), QStringLiteral("$1\\n")}},
         QStringLiteral("$1\\n$1\\n")},
        {QStringLiteral("{{.*}} {{x}}"),
         {{QStringLiteral(".*"), QStringLiteral("dot")}},
         QStringLiteral("dot {{x}}")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withText(c.text).render(c.values), c.expected) << c.text.toStdString();
    const PromptTemplate t = withText(QStringLiteral("{{input}}"));
    t.render({{QStringLiteral("input"), QStringLiteral("x")}});
    EXPECT_EQ(t.templateText, QStringLiteral("{{input}}"));
}

TEST(PromptTemplate, RenderNeverFillsAnInsertedValueAgain) {
    // Values that hold placeholders themselves come out as typed, whichever entry the hash visits
    // first; many entries make both visiting orders likely across the cases.
    QHash<QString, QString> values;
    QString text;
    QString expected;
    for (int i = 0; i < 40; ++i) {
        const QString name = QStringLiteral("v%1").arg(i);
        const QString next = QStringLiteral("v%1").arg((i + 1) % 40);
        values.insert(name, QStringLiteral("<{{") + next + QStringLiteral("}}>"));
        text += QStringLiteral("{{") + name + QStringLiteral("}} ");
        expected += QStringLiteral("<{{") + next + QStringLiteral("}}> ");
    }
    EXPECT_EQ(withText(text).render(values), expected);
    struct Case {
        QString text;
        QHash<QString, QString> values;
        QString expected;
    };
    const Case cases[] = {
        {QStringLiteral("{{a}} {{ b }}"),
         {{QStringLiteral("a"), QStringLiteral("{{ b }}")}, {QStringLiteral("b"), QStringLiteral("{{a}}")}},
         QStringLiteral("{{ b }} {{a}}")},
        {QStringLiteral("{{x {{a}}}} {{{{a}}"),
         {{QStringLiteral("a"), QStringLiteral("1")}},
         QStringLiteral("{{x 1}} {{1")},
        {QStringLiteral("{{a}}"), {{QStringLiteral("a"), QString()}}, QString()},
        {QStringLiteral("{{a"), {{QStringLiteral("a"), QStringLiteral("1")}}, QStringLiteral("{{a")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withText(c.text).render(c.values), c.expected) << c.text.toStdString();
}

TEST(PromptTemplate, JsonFormHasTheFiveKeysSorted) {
    PromptTemplate t = withText(QStringLiteral("Say {{input}}/"));
    t.id = QUuid::fromString(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"));
    const QByteArray text = Json::encode(t.toJson()).value();
    EXPECT_EQ(
        text,
        R"({"category":"c","id":"0F8FAD5B-D9CB-469F-A165-70867728950E","isBuiltIn":false,"name":"n","template":"Say {{input}}\/"})");
    EXPECT_EQ(Json::decode<PromptTemplate>(text), t);
    for (const char* key : {"\"category\":\"c\",", "\"isBuiltIn\":false,", "\"name\":\"n\","}) {
        EXPECT_FALSE(Json::decode<PromptTemplate>(QByteArray(text).replace(key, ""))) << key;
    }
    EXPECT_FALSE(Json::decode<PromptTemplate>(QByteArray(text).replace("false", "0")));
}

TEST(Persona, JsonFormAndEquality) {
    Persona p{QUuid::fromString(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e")),
              QStringLiteral("Tutor"), QStringLiteral("Ask first."), std::nullopt, std::nullopt};
    EXPECT_EQ(Json::encode(p.toJson()).value(),
              R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"Tutor","systemPrompt":"Ask first."})");
    p.params = GenerationParams();
    p.preferredModelID = QStringLiteral("a/b");
    const QByteArray full = Json::encode(p.toJson()).value();
    EXPECT_EQ(
        full,
        R"({"id":"0F8FAD5B-D9CB-469F-A165-70867728950E","name":"Tutor","params":{"temperature":0.7,"topP":0.95},)"
        R"("preferredModelID":"a\/b","systemPrompt":"Ask first."})");
    EXPECT_EQ(Json::decode<Persona>(full), p);
    EXPECT_FALSE(Json::decode<Persona>(QByteArray(full).replace(R"(,"topP":0.95)", "")));
    EXPECT_FALSE(Json::decode<Persona>(QByteArray(full).replace(R"(,"systemPrompt":"Ask first.")", "")));

    Persona twin = p;
    twin.id = QUuid::createUuid();
    EXPECT_NE(twin, p);
    Persona decomposed = p;
    decomposed.name = QString::fromUtf8("Tu\xCC\x88tor"); // u + combining diaeresis
    Persona composed = p;
    composed.name = QString::fromUtf8("T\xC3\xBCtor");
    EXPECT_EQ(decomposed, composed);
    EXPECT_EQ(qHash(decomposed), qHash(composed));
}

} // namespace
