#pragma once

#include "DesignSystem/AccentChoice.h"
#include "Services/Setting.h"

#include <QList>
#include <QString>
#include <optional>

// The user's three appearance choices for the whole process, kept in appearance.json apart from
// the settings, on the same mechanism (see SettingsDocument).
//
// Read once when the store is made (nothing is written then); every set writes the file, also
// of the value already held, and tells observers only of a real change. The chat text size is
// clamped to 12..18 only when read from the file; a size set from code is kept as it is.
class ThemeStore : public SettingsDocument {
    Q_OBJECT

public:
    enum class Mode { system, light, dark };
    Q_ENUM(Mode)

    static constexpr double defaultChatFontSize = 13.5;
    static constexpr double minimumChatFontSize = 12;
    static constexpr double maximumChatFontSize = 18;

    static const QList<Mode>& allModes();
    static QString rawValue(Mode mode);
    static std::optional<Mode> modeFromRawValue(QStringView raw);

    // Reads the file.
    explicit ThemeStore(QObject* parent = nullptr);

    // The one instance, created (and its file read) on first use; main thread only.
    static ThemeStore& shared();

    Setting<Mode, RawValueCodec<Mode, &ThemeStore::rawValue, &ThemeStore::modeFromRawValue>> mode{
        this, "mode", Mode::system};
    Setting<AccentChoice, RawValueCodec<AccentChoice, &AccentChoices::rawValue, &AccentChoices::fromRawValue>>
        accentChoice{this, "accent", AccentChoice::emerald};
    Setting<double> chatFontSize{
        this, "chatFontSize", defaultChatFontSize, {.fromFile = &clampedChatFontSize}};

    void setMode(Mode value) { mode.setValue(value); }
    void setAccentChoice(AccentChoice value) { accentChoice.setValue(value); }
    void setChatFontSize(double value) { chatFontSize.setValue(value); }

    // A store of its own that reads the file as the shared one does at first use.
    static std::unique_ptr<ThemeStore> createForTesting();
    // Puts the shared store back to the defaults without writing the file (observers are told).
    static void restoreDefaultsForTesting();

Q_SIGNALS:
    void modeChanged();
    void accentChoiceChanged();
    void chatFontSizeChanged();

private:
    static double clampedChatFontSize(double size);
};
