#pragma once

#include "Views/Settings/SettingsForm.h"

class AppModel;
class ParamsEditor;
class QLineEdit;

// The "Inference" tab: the generation parameters new conversations start with, the buffer cache
// limit (which the application model applies on each change) and the context length cap, which is
// only stored. The two numbers are shown and read in the user's locale and written when an edit
// is committed.
class InferenceSettings : public SettingsForm {
    Q_OBJECT

public:
    explicit InferenceSettings(AppModel* app, QWidget* parent = nullptr);

    ParamsEditor* paramsEditor() const { return m_params; }
    QLineEdit* cacheLimitField() const { return m_cacheLimit; }
    QLineEdit* contextCapField() const { return m_contextCap; }

private:
    ParamsEditor* m_params;
    QLineEdit* m_cacheLimit;
    QLineEdit* m_contextCap;
};
