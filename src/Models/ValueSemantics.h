#pragma once

// Equality and hashing pieces shared by the records: texts compare by canonical equivalence
// (their NFC forms), floats as numbers (-0 equals +0), optionals by presence and then value.

#include <QHash>
#include <QString>
#include <optional>

namespace ValueSemantics {

// True when no character of `s` can change under NFC (everything below the combining marks).
inline bool isTriviallyNormal(const QString& s) {
    for (QChar c : s)
        if (c.unicode() >= 0x300)
            return false;
    return true;
}

inline bool sameText(const QString& a, const QString& b) {
    if (a == b)
        return true;
    if (isTriviallyNormal(a) && isTriviallyNormal(b))
        return false;
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

inline bool sameText(const std::optional<QString>& a, const std::optional<QString>& b) {
    if (a.has_value() != b.has_value())
        return false;
    return !a || sameText(*a, *b);
}

inline size_t hashText(const QString& s, size_t seed) {
    return isTriviallyNormal(s) ? qHash(s, seed) : qHash(s.normalized(QString::NormalizationForm_C), seed);
}

inline size_t hashText(const std::optional<QString>& s, size_t seed) {
    return s ? qHashMulti(seed, true, hashText(*s, seed)) : qHashMulti(seed, false);
}

template <typename T> size_t hashNumber(T value, size_t seed) {
    if constexpr (std::is_floating_point_v<T>) {
        if (value == 0)
            value = 0; // -0 hashes as +0
    }
    return qHash(value, seed);
}

template <typename T> size_t hashNumber(const std::optional<T>& value, size_t seed) {
    return value ? qHashMulti(seed, true, hashNumber(*value, seed)) : qHashMulti(seed, false);
}

} // namespace ValueSemantics
