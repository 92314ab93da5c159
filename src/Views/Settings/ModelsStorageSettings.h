#pragma once

#include "Views/Settings/SettingsForm.h"

#include <functional>

class AppModel;
class PlainLabel;
class QLineEdit;
class StyledButton;
class ToggleRow;

// The "Models & Storage" tab: where the models live and what they take, the Hub access token
// (masked unless the user asks to see it) and the download check's switch. The token goes to the
// settings on every keystroke; the application model hands each new token to the downloads.
class ModelsStorageSettings : public SettingsForm {
    Q_OBJECT

public:
    using Revealer = std::function<void(const QString& path)>;

    explicit ModelsStorageSettings(AppModel* app, QWidget* parent = nullptr);

    // What "Reveal" calls with the models folder; the desktop's file manager unless set.
    void setRevealer(Revealer reveal) { m_reveal = std::move(reveal); }

    bool tokenVisible() const { return m_tokenVisible; }
    void setTokenVisible(bool visible);

    PlainLabel* folderLabel() const { return m_folder; }
    StyledButton* revealButton() const { return m_revealButton; }
    PlainLabel* usageLabel() const { return m_usage; }
    QLineEdit* tokenField() const { return m_token; }
    StyledButton* visibilityButton() const { return m_visibility; }
    ToggleRow* verifyRow() const { return m_verify; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showFolder();
    void showUsage();

    AppModel* m_app;
    Revealer m_reveal;
    bool m_tokenVisible = false;
    PlainLabel* m_folder;
    StyledButton* m_revealButton;
    PlainLabel* m_usage;
    QLineEdit* m_token;
    StyledButton* m_visibility;
    ToggleRow* m_verify;
};
