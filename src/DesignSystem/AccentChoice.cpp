#include "DesignSystem/AccentChoice.h"

#include <array>

namespace {

struct AccentRow {
    AccentChoice choice;
    const char* raw;
    DynamicColor color;
    DynamicColor subtle;
};

constexpr std::array<AccentRow, 5> kAccents{{
    {AccentChoice::emerald, "emerald", {0x0E9F6E, 0x17C787}, {0xE7F6F0, 0x163026}},
    {AccentChoice::graphite, "graphite", {0x4A5450, 0x8B9995}, {0xEDF0EF, 0x272D2A}},
    {AccentChoice::sky, "sky", {0x0E86C4, 0x3FB2EC}, {0xE5F3FA, 0x142934}},
    {AccentChoice::amber, "amber", {0xC47A0E, 0xE8A33D}, {0xFAF1E2, 0x33270F}},
    {AccentChoice::rose, "rose", {0xC44D68, 0xE87795}, {0xFAE9ED, 0x341A21}},
}};

const AccentRow& row(AccentChoice choice) {
    return kAccents[size_t(choice)];
}

} // namespace

namespace AccentChoices {

const QList<AccentChoice>& allCases() {
    static const QList<AccentChoice> cases = [] {
        QList<AccentChoice> list;
        for (const AccentRow& r : kAccents)
            list.append(r.choice);
        return list;
    }();
    return cases;
}

QString rawValue(AccentChoice choice) {
    return QString::fromLatin1(row(choice).raw);
}

std::optional<AccentChoice> fromRawValue(QStringView raw) {
    for (const AccentRow& r : kAccents)
        if (raw == QLatin1String(r.raw))
            return r.choice;
    return std::nullopt;
}

DynamicColor color(AccentChoice choice) {
    return row(choice).color;
}

DynamicColor subtleColor(AccentChoice choice) {
    return row(choice).subtle;
}

} // namespace AccentChoices
