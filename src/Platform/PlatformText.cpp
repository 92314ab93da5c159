#include "Platform/PlatformText.h"

#include <QRegularExpression>

namespace PlatformText {

const QList<Phrase>& table() {
    static const QList<Phrase> phrases{
        {QStringLiteral("Reveal in Finder"), QStringLiteral("Show in File Manager")},
        {QStringLiteral("needs N GB+ Mac"), QStringLiteral("needs N GB+ RAM")},
        {QStringLiteral("unified memory"), QStringLiteral("memory")},
        {QStringLiteral("this Mac"), QStringLiteral("this computer")},
        {QStringLiteral("Macs"), QStringLiteral("computers")},
        {QStringLiteral("macOS"), QStringLiteral("the system")},
    };
    return phrases;
}

QString text(const QString& macText) {
#ifdef Q_OS_MACOS
    return macText;
#else
    static const QList<std::pair<QRegularExpression, QString>> rules = [] {
        QList<std::pair<QRegularExpression, QString>> list;
        for (const Phrase& p : table()) {
            // A phrase matches whole words only; "N" matches any whole number and is carried over.
            QString pattern = QRegularExpression::escape(p.mac);
            pattern.replace(QRegularExpression(QStringLiteral("\\bN\\b")), QStringLiteral("(\\d+)"));
            QString replacement = p.here;
            replacement.replace(QRegularExpression(QStringLiteral("\\bN\\b")), QStringLiteral("\\1"));
            list.append(
                {QRegularExpression(QStringLiteral("\\b") + pattern + QStringLiteral("\\b")), replacement});
        }
        return list;
    }();
    QString result = macText;
    for (const auto& [rule, replacement] : rules)
        result.replace(rule, replacement);
    return result;
#endif
}

QString keys(const QKeySequence& sequence) {
    return sequence.toString(QKeySequence::NativeText);
}

QKeySequence sequence(QStringView macSigns) {
    int modifiers = 0;
    qsizetype i = 0;
    for (; i < macSigns.size(); ++i) {
        const QChar c = macSigns[i];
        if (c == u'⌘')
            modifiers |= Qt::CTRL;
        else if (c == u'⇧')
            modifiers |= Qt::SHIFT;
        else if (c == u'⌥')
            modifiers |= Qt::ALT;
        else if (c == u'⌃')
            modifiers |= Qt::META;
        else
            break;
    }
    const QStringView rest = macSigns.mid(i);
    int key = 0;
    if (rest == u"↩")
        key = Qt::Key_Return;
    else if (rest == u"Space")
        key = Qt::Key_Space;
    else if (rest.size() == 1)
        key = QKeySequence(rest.toString()).isEmpty() ? 0 : QKeySequence(rest.toString())[0].key();
    if (!key)
        return {};
    return QKeySequence(QKeyCombination(Qt::KeyboardModifiers(modifiers), Qt::Key(key)));
}

QString keysFromSigns(QStringView macSigns) {
#ifdef Q_OS_MACOS
    return macSigns.toString();
#else
    return keys(sequence(macSigns));
#endif
}

} // namespace PlatformText
