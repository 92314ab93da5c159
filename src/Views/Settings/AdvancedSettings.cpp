/*
 * Builds a settings form that shows the data folder in the file manager and moves conversations to
 * or from a JSON file. An export or import click first asks a replaceable callback for a path and
 * stops when it is empty. The file work then runs through ArchiveTransfer in a detached coroutine
 * tied to the application model. When that resumes, a weak pointer tells whether the form still
 * exists to show the import's sentence and emit the finished signal.
 */
#include "Views/Settings/AdvancedSettings.h"

#include "Concurrency/Async.h"
#include "DesignSystem/OrvikTheme.h"
#include "Platform/FileReveal.h"
#include "Platform/PlatformText.h"
#include "Services/ConversationArchive.h"
#include "Services/PersistenceService.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ArchiveTransfer.h"
#include "Views/Settings/SettingsSection.h"
#include "Views/Shared/FormRow.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/RevealAlert.h"
#include "Views/Shared/SaveDialog.h"
#include "Views/Shared/StyledButton.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>

namespace {

const QString kJsonFilter = QStringLiteral("JSON (*.json)");

} // namespace

AdvancedSettings::AdvancedSettings(AppModel* app, QWidget* parent)
    : SettingsForm(parent), m_app(app),
      m_reveal([this](const QString& path) { revealWithAlert(this, path); }) {
    setObjectName(QStringLiteral("AdvancedSettings"));
    // The default dialogs sit in callbacks that are looked up at each click, so one replaced
    // through a setter counts from the next click on. window() is also evaluated at that moment,
    // when the form already sits in its final window.
    m_saveLocation = [this] {
        return SaveDialog::chooseSaveLocation(window(), ConversationArchive::suggestedFileName(),
                                              kJsonFilter);
    };
    m_openLocation = [this] {
        return QFileDialog::getOpenFileName(window(), QString(), QString(), kJsonFilter);
    };

    SettingsSection* folder = addSection();
    m_revealButton = new StyledButton(StyledButton::Style::bordered,
                                      PlatformText::text(QStringLiteral("Reveal in Finder")));
    m_revealButton->setObjectName(QStringLiteral("RevealDataFolderButton"));
    connect(m_revealButton, &StyledButton::clicked, this, [this] {
        if (m_reveal)
            m_reveal(PersistenceService::appSupportDirectory());
    });
    folder->addRow(new FormRow(QStringLiteral("Data folder:"), m_revealButton));

    SettingsSection* conversations = addSection(QStringLiteral("Conversations"));
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    m_exportButton = new StyledButton(StyledButton::Style::bordered, QStringLiteral("Export all\u2026"), box);
    m_exportButton->setObjectName(QStringLiteral("ExportAllButton"));
    m_importButton = new StyledButton(StyledButton::Style::bordered, QStringLiteral("Import\u2026"), box);
    m_importButton->setObjectName(QStringLiteral("ImportButton"));
    buttons->addWidget(m_exportButton);
    buttons->addWidget(m_importButton);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    m_message = new PlainLabel(
        {}, OrvikTheme::caption(), [] { return OrvikTheme::textSecondary; }, box);
    m_message->setObjectName(QStringLiteral("ImportMessage"));
    m_message->setWordWrap(true);
    // Hidden, the label takes no room in the layout. The first import sentence shows it, and it
    // stays shown from then on.
    m_message->hide();
    layout->addWidget(m_message);
    conversations->addRow(box);
    connect(m_exportButton, &StyledButton::clicked, this, &AdvancedSettings::exportAll);
    connect(m_importButton, &StyledButton::clicked, this, &AdvancedSettings::importConversations);
}

// A cancelled dialog and an unset callback both give an empty path; the method then ends without
// emitting exportFinished.
void AdvancedSettings::exportAll() {
    const QString path = m_saveLocation ? m_saveLocation() : QString();
    if (path.isEmpty())
        return;
    // The task belongs to the application model: closing the window does not stop a write.
    QPointer<AppModel> app(m_app);
    // The form can be destroyed while the coroutine is suspended, so it is reached through this
    // pointer and tested after the wait.
    QPointer<AdvancedSettings> self(this);
    spawnDetached(m_app, [app, self, path]() -> QCoro::Task<> {
        const bool written = co_await ArchiveTransfer::exportAll(app, path);
        // A failed export is not reported, as a successful one shows nothing either.
        if (self)
            Q_EMIT self->exportFinished(written);
    });
}

// Works like exportAll, but the awaited result is optional: a sentence replaces the one on show,
// and no value leaves it untouched. importFinished follows in both cases, as long as the form
// exists.
void AdvancedSettings::importConversations() {
    const QString path = m_openLocation ? m_openLocation() : QString();
    if (path.isEmpty())
        return;
    QPointer<AppModel> app(m_app);
    QPointer<AdvancedSettings> self(this);
    spawnDetached(m_app, [app, self, path]() -> QCoro::Task<> {
        const std::optional<QString> sentence = co_await ArchiveTransfer::importConversations(app, path);
        if (!self)
            co_return;
        // A file that cannot be read at all leaves the earlier sentence.
        if (sentence)
            self->setImportMessage(*sentence);
        // Emitted after the sentence is stored, so a listener that reads importMessage() gets this
        // import's text.
        Q_EMIT self->importFinished();
    });
}

// Keeps the text twice: m_importMessage tells callers whether there has been a sentence at all,
// which the label's text alone could not.
void AdvancedSettings::setImportMessage(const QString& text) {
    m_importMessage = text;
    m_message->setText(text);
    m_message->show();
}
