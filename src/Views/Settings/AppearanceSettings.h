#pragma once

#include "Views/Settings/SettingsForm.h"

#include <QList>

class PlainLabel;
class QAbstractButton;
class QSlider;
class SegmentedControl;
class ThemeStore;

// The "Appearance" tab over the appearance store: the light, dark or system appearance, the
// accent swatches and the chat text size with a preview drawn at that size. Every choice is set
// on the store at once (which writes its file); the controls follow the store.
class AppearanceSettings : public SettingsForm {
    Q_OBJECT

public:
    explicit AppearanceSettings(ThemeStore* theme, QWidget* parent = nullptr);

    SegmentedControl* modePicker() const { return m_mode; }
    // One swatch per accent choice, in case order; the current one is checked.
    const QList<QAbstractButton*>& swatches() const { return m_swatches; }
    QSlider* sizeSlider() const { return m_size; }
    PlainLabel* preview() const { return m_preview; }

private:
    ThemeStore* m_theme;
    SegmentedControl* m_mode;
    QList<QAbstractButton*> m_swatches;
    QSlider* m_size;
    PlainLabel* m_preview;
};
