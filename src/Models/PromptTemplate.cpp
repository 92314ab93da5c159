#include "Models/PromptTemplate.h"

#include "Models/ValueSemantics.h"

namespace {

bool isSpaceOrTab(QChar c) {
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

QString trimSpacesAndTabs(QStringView s) {
    qsizetype begin = 0, end = s.size();
    while (begin < end && isSpaceOrTab(s[begin]))
        ++begin;
    while (end > begin && isSpaceOrTab(s[end - 1]))
        --end;
    return s.sliced(begin, end - begin).toString();
}

} // namespace

QStringList PromptTemplate::variables() const {
    QStringList names;
    qsizetype from = 0;
    for (;;) {
        const qsizetype open = templateText.indexOf(QLatin1String("{{"), from);
        if (open < 0)
            break;
        const qsizetype close = templateText.indexOf(QLatin1String("}}"), open + 2);
        if (close < 0)
            break;
        const QString name = trimSpacesAndTabs(QStringView(templateText).sliced(open + 2, close - open - 2));
        if (!name.isEmpty() && !names.contains(name))
            names.append(name);
        from = close + 2;
    }
    return names;
}

QString PromptTemplate::render(const QHash<QString, QString>& values) const {
    // One pass from left to right: a value put in is never searched again, so a value that itself
    // holds "{{name}}" comes out as typed, whatever the order of the entries.
    QString text;
    text.reserve(templateText.size());
    qsizetype at = 0;
    for (;;) {
        const qsizetype open = templateText.indexOf(QLatin1String("{{"), at);
        if (open < 0)
            break;
        const qsizetype close = templateText.indexOf(QLatin1String("}}"), open + 2);
        if (close < 0)
            break;
        const QStringView inner = QStringView(templateText).sliced(open + 2, close - open - 2);
        auto found = values.constFind(inner.toString());
        if (found == values.constEnd() && inner.size() >= 2 && inner.startsWith(u' ') && inner.endsWith(u' '))
            found = values.constFind(inner.sliced(1, inner.size() - 2).toString());
        if (found == values.constEnd()) {
            // Not a placeholder with a value: keep the first brace and look again just after it,
            // so "{{{{a}}" still finds "{{a}}".
            text += QStringView(templateText).sliced(at, open + 1 - at);
            at = open + 1;
            continue;
        }
        text += QStringView(templateText).sliced(at, open - at);
        text += found.value();
        at = close + 2;
    }
    text += QStringView(templateText).sliced(at);
    return text;
}

Json::Value PromptTemplate::toJson() const {
    Json::Object o;
    o.insert("id", id);
    o.insert("name", name);
    o.insert("category", category);
    o.insert("template", templateText);
    o.insert("isBuiltIn", isBuiltIn);
    return o;
}

PromptTemplate PromptTemplate::fromJson(const Json::Value& value) {
    const Json::Object& o = value.toObject();
    PromptTemplate t;
    t.id = o.at("id").toUuid();
    t.name = o.at("name").toString();
    t.category = o.at("category").toString();
    t.templateText = o.at("template").toString();
    t.isBuiltIn = o.at("isBuiltIn").toBool();
    return t;
}

bool operator==(const PromptTemplate& a, const PromptTemplate& b) {
    using ValueSemantics::sameText;
    return a.id == b.id && sameText(a.name, b.name) && sameText(a.category, b.category) &&
           sameText(a.templateText, b.templateText) && a.isBuiltIn == b.isBuiltIn;
}

size_t qHash(const PromptTemplate& t, size_t seed) {
    using ValueSemantics::hashText;
    return qHashMulti(seed, t.id, hashText(t.name, seed), hashText(t.category, seed),
                      hashText(t.templateText, seed), t.isBuiltIn);
}
