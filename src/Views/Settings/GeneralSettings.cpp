#include "Views/Settings/GeneralSettings.h"

#include "DesignSystem/OrvikTheme.h"
#include "Hub/ModelStore.h"
#include "Services/AppSettings.h"
#include "ViewModels/AppModel.h"
#include "Views/Settings/SettingsRules.h"
#include "Views/Settings/SettingsSection.h"
#include "Views/Settings/ToggleRow.h"
#include "Views/Shared/FormRow.h"
#include "Views/Shared/Picker.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/Surface.h"

#include <QComboBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace {

constexpr int kEditorHeight = 90;
constexpr double kEditorRadius = 6;

// The system prompt's editor on a rounded, outlined field.
class EditorFrame : public QWidget {
public:
    explicit EditorFrame(QPlainTextEdit* editor) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(4, 3, 4, 3);
        layout->addWidget(editor);
        setFixedHeight(kEditorHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        Surface::paint(p, QRectF(rect()), kEditorRadius, OrvikTheme::surface.resolve(this),
                       OrvikTheme::border.resolve(this));
    }
};

} // namespace

GeneralSettings::GeneralSettings(AppModel* app, QWidget* parent)
    : SettingsForm(parent), m_app(app), m_launch(new Picker(QString(), {})),
      m_systemPrompt(new QPlainTextEdit) {
    setObjectName(QStringLiteral("GeneralSettings"));
    AppSettings* settings = app->settings();
    SettingsSection* section = addSection();

    m_launch->setObjectName(QStringLiteral("LaunchModelPicker"));
    m_launch->setMinimumWidth(240);
    auto* launchRow = new FormRow(QStringLiteral("Load on launch:"), m_launch);
    launchRow->setToolTip(QStringLiteral("Model loaded automatically when Orvik Local starts"));
    section->addRow(launchRow);
    fillLaunchPicker();
    connect(app->store(), &ModelStore::modelsChanged, this, &GeneralSettings::fillLaunchPicker);
    connect(settings, &AppSettings::defaultModelIDChanged, this, &GeneralSettings::showLaunchModel);
    // Only the user's choice writes: refilling the entries never does.
    connect(m_launch, &Picker::currentChanged, this, [this](int index) {
        if (index < 0)
            return;
        const QVariant repoID = m_launch->menu()->itemData(index);
        m_app->settings()->setDefaultModelID(repoID.isValid() ? std::optional<QString>(repoID.toString())
                                                              : std::nullopt);
    });

    m_keepLoaded =
        new ToggleRow(QStringLiteral("Keep model loaded in the background"), settings, "keepModelLoaded");
    m_keepLoaded->setObjectName(QStringLiteral("KeepModelLoadedRow"));
    m_keepLoaded->setToolTip(
        QStringLiteral("When off, the model unloads and frees memory when all windows close"));
    section->addRow(m_keepLoaded);

    m_menuBarExtra = new ToggleRow(QStringLiteral("Show menu bar extra"), settings, "menuBarExtraEnabled");
    m_menuBarExtra->setObjectName(QStringLiteral("MenuBarExtraRow"));
    section->addRow(m_menuBarExtra);

    m_systemPrompt->setObjectName(QStringLiteral("DefaultSystemPromptEditor"));
    m_systemPrompt->setFrameShape(QFrame::NoFrame);
    m_systemPrompt->setFont(OrvikTheme::body());
    m_systemPrompt->viewport()->setAutoFillBackground(false);
    m_systemPrompt->setBackgroundVisible(false);
    m_systemPrompt->setTabChangesFocus(true);
    auto* promptRow = new FormRow(QStringLiteral("Default system prompt:"), new EditorFrame(m_systemPrompt));
    // The editor takes the whole width of its column.
    promptRow->layout()->setAlignment(promptRow->control(), Qt::Alignment());
    promptRow->title()->setAlignment(Qt::AlignRight | Qt::AlignTop);
    section->addRow(promptRow);
    showSystemPrompt();
    connect(settings, &AppSettings::defaultSystemPromptChanged, this, &GeneralSettings::showSystemPrompt);
    connect(m_systemPrompt, &QPlainTextEdit::textChanged, this, [this] {
        if (!m_showingPrompt)
            m_app->settings()->setDefaultSystemPrompt(m_systemPrompt->toPlainText());
    });
}

void GeneralSettings::fillLaunchPicker() {
    const QList<SettingsRules::LaunchEntry> entries = SettingsRules::launchEntries(m_app->store()->models());
    QComboBox* menu = m_launch->menu();
    {
        const QSignalBlocker quiet(menu);
        menu->clear();
        for (const SettingsRules::LaunchEntry& e : entries)
            menu->addItem(e.title, e.repoID ? QVariant(*e.repoID) : QVariant());
    }
    showLaunchModel();
}

void GeneralSettings::showLaunchModel() {
    const QList<SettingsRules::LaunchEntry> entries = SettingsRules::launchEntries(m_app->store()->models());
    const int index = SettingsRules::launchIndex(entries, m_app->settings()->defaultModelID());
    const QSignalBlocker quiet(m_launch->menu());
    m_launch->setCurrent(index);
}

void GeneralSettings::showSystemPrompt() {
    const QString stored = m_app->settings()->defaultSystemPrompt();
    // The editor's own keystroke comes back here: leave its cursor where it is.
    if (m_systemPrompt->toPlainText() == stored)
        return;
    m_showingPrompt = true;
    m_systemPrompt->setPlainText(stored);
    m_showingPrompt = false;
}
