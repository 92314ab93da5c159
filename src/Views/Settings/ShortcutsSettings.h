#pragma once

#include "Views/Settings/SettingsForm.h"

// The "Shortcuts" tab: the application's keyboard shortcuts as a read-only list, the action on
// the leading side and its keys on a chip, as this platform writes them.
class ShortcutsSettings : public SettingsForm {
    Q_OBJECT

public:
    explicit ShortcutsSettings(QWidget* parent = nullptr);
};
