#pragma once

#include <QList>
#include <QWidget>

class AdvancedSettings;
class AppModel;
class AppearanceSettings;
class GeneralSettings;
class InferenceSettings;
class ModelsStorageSettings;
class QAbstractButton;
class QStackedWidget;
class ShortcutsSettings;

// The settings window's content: a bar of six tabs over the tab shown. Every control in the tabs
// writes its value at once; there is nothing to save or cancel.
class SettingsView : public QWidget {
    Q_OBJECT

public:
    static constexpr int width = 720;
    static constexpr int height = 520;

    enum class Tab { general, modelsStorage, inference, appearance, shortcuts, advanced };

    explicit SettingsView(AppModel* app, QWidget* parent = nullptr);

    Tab currentTab() const { return m_current; }
    void setCurrentTab(Tab tab);
    static QString title(Tab tab);
    QAbstractButton* tabButton(Tab tab) const;

    GeneralSettings* general() const { return m_general; }
    ModelsStorageSettings* modelsStorage() const { return m_modelsStorage; }
    InferenceSettings* inference() const { return m_inference; }
    AppearanceSettings* appearance() const { return m_appearance; }
    ShortcutsSettings* shortcuts() const { return m_shortcuts; }
    AdvancedSettings* advanced() const { return m_advanced; }

Q_SIGNALS:
    void currentTabChanged();

private:
    Tab m_current = Tab::general;
    QList<QAbstractButton*> m_buttons;
    QStackedWidget* m_stack;
    GeneralSettings* m_general;
    ModelsStorageSettings* m_modelsStorage;
    InferenceSettings* m_inference;
    AppearanceSettings* m_appearance;
    ShortcutsSettings* m_shortcuts;
    AdvancedSettings* m_advanced;
};
