#pragma once

#include "Views/Settings/SettingsForm.h"

#include <QString>
#include <functional>
#include <optional>

class AppModel;
class PlainLabel;
class StyledButton;

// The "Advanced" tab: the application folder shown in the file manager, and the conversation
// archive: every conversation exported into one file, or an archive's new conversations imported.
// The file work runs off the main thread; the import's sentence shows under the buttons.
class AdvancedSettings : public SettingsForm {
    Q_OBJECT

public:
    // A file chosen by the user; empty when the choice was cancelled.
    using Location = std::function<QString()>;
    using Revealer = std::function<void(const QString& path)>;

    explicit AdvancedSettings(AppModel* app, QWidget* parent = nullptr);

    // Where the export writes and what the import reads: the platform's file dialogs unless set.
    void setSaveLocation(Location location) { m_saveLocation = std::move(location); }
    void setOpenLocation(Location location) { m_openLocation = std::move(location); }
    void setRevealer(Revealer reveal) { m_reveal = std::move(reveal); }

    // The last import's sentence; absent until an import gets as far as reading an archive.
    const std::optional<QString>& importMessage() const { return m_importMessage; }

    StyledButton* revealButton() const { return m_revealButton; }
    StyledButton* exportButton() const { return m_exportButton; }
    StyledButton* importButton() const { return m_importButton; }
    PlainLabel* messageLabel() const { return m_message; }

Q_SIGNALS:
    // An export has finished (written or not) and an import has been applied or given up.
    void exportFinished(bool written);
    void importFinished();

private:
    void exportAll();
    void importConversations();
    void setImportMessage(const QString& text);

    AppModel* m_app;
    Location m_saveLocation;
    Location m_openLocation;
    Revealer m_reveal;
    std::optional<QString> m_importMessage;
    StyledButton* m_revealButton;
    StyledButton* m_exportButton;
    StyledButton* m_importButton;
    PlainLabel* m_message;
};
