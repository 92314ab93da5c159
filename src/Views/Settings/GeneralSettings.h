#pragma once

#include "Views/Settings/SettingsForm.h"

class AppModel;
class Picker;
class QPlainTextEdit;
class ToggleRow;

// The settings window's first tab: the model to load at launch, whether the model stays loaded,
// the menu-bar extra's switch and the default system prompt. Every control writes its setting at
// once and follows it when it changes elsewhere.
class GeneralSettings : public SettingsForm {
    Q_OBJECT

public:
    explicit GeneralSettings(AppModel* app, QWidget* parent = nullptr);

    Picker* launchPicker() const { return m_launch; }
    ToggleRow* keepLoadedRow() const { return m_keepLoaded; }
    ToggleRow* menuBarExtraRow() const { return m_menuBarExtra; }
    QPlainTextEdit* systemPromptEditor() const { return m_systemPrompt; }

private:
    void fillLaunchPicker();

    AppModel* m_app;
    Picker* m_launch;
    ToggleRow* m_keepLoaded;
    ToggleRow* m_menuBarExtra;
    QPlainTextEdit* m_systemPrompt;
};
