#include "DesignSystem/ThemeStore.h"

#include <QCoreApplication>
#include <QThread>
#include <algorithm>

ThemeStore& ThemeStore::shared() {
    Q_ASSERT(!QCoreApplication::instance() ||
             QThread::currentThread() == QCoreApplication::instance()->thread());
    static ThemeStore* instance = new ThemeStore; // lives until the process ends
    return *instance;
}

ThemeStore::ThemeStore(QObject* parent) : SettingsDocument(QStringLiteral("appearance"), parent) {
    read();
    connect(this, &SettingsDocument::changed, this, [this](const SettingEntry* entry) {
        if (entry == &mode)
            Q_EMIT modeChanged();
        else if (entry == &accentChoice)
            Q_EMIT accentChoiceChanged();
        else if (entry == &chatFontSize)
            Q_EMIT chatFontSizeChanged();
    });
}

std::unique_ptr<ThemeStore> ThemeStore::createForTesting() {
    return std::make_unique<ThemeStore>();
}

void ThemeStore::restoreDefaultsForTesting() {
    ThemeStore& store = shared();
    store.mode.hold(store.mode.fallback());
    store.accentChoice.hold(store.accentChoice.fallback());
    store.chatFontSize.hold(store.chatFontSize.fallback());
}

double ThemeStore::clampedChatFontSize(double size) {
    return std::clamp(size, minimumChatFontSize, maximumChatFontSize);
}

const QList<ThemeStore::Mode>& ThemeStore::allModes() {
    static const QList<Mode> modes{Mode::system, Mode::light, Mode::dark};
    return modes;
}

QString ThemeStore::rawValue(Mode mode) {
    switch (mode) {
    case Mode::system:
        return QStringLiteral("system");
    case Mode::light:
        return QStringLiteral("light");
    case Mode::dark:
        return QStringLiteral("dark");
    }
    return {};
}

std::optional<ThemeStore::Mode> ThemeStore::modeFromRawValue(QStringView raw) {
    for (Mode mode : allModes())
        if (raw == rawValue(mode))
            return mode;
    return std::nullopt;
}
