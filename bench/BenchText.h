#pragma once

// Made-up text for the benchmarks: the same seed gives the same words on every run.

#include <QString>
#include <QStringList>

namespace BenchText {

inline const QStringList kWords = {
    QStringLiteral("sorting"), QStringLiteral("memory"),  QStringLiteral("kernel"),
    QStringLiteral("fjord"),   QStringLiteral("recipe"),  QStringLiteral("travel"),
    QStringLiteral("vector"),  QStringLiteral("budget"),  QStringLiteral("garden"),
    QStringLiteral("letter"),  QStringLiteral("python"),  QStringLiteral("summary"),
    QStringLiteral("weather"), QStringLiteral("history"), QStringLiteral("contract"),
    QStringLiteral("running")};

// A sentence of `words` words that differs per seed, so no two texts share storage.
inline QString sentence(int seed, int words) {
    QString text;
    quint32 x = quint32(seed) * 2654435761u + 1;
    for (int i = 0; i < words; ++i) {
        x = x * 1103515245u + 12345u;
        text += kWords[int((x >> 16) % kWords.size())];
        text += i + 1 == words ? QStringLiteral(".") : QStringLiteral(" ");
    }
    return text;
}

} // namespace BenchText
