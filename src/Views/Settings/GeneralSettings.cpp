#include "Views/Settings/GeneralSettings.h"

#include "DesignSystem/OrvikTheme.h"
#include "Hub/ModelStore.h"
#include "Services/AppSettings.h"
#include "ViewModels/AppModel.h"
#include "Views/Settings/SettingsRules.h"
#include "Views/Settings/SettingsSection.h"
#include "Views/Settings/ToggleRow.h"
#include "Views/Shared/ControlBinding.h"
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

// What the launch picker's entries stand for, in their order.
QList<std::optional<QString>> launchIDs(const ModelStore* store) {
    QList<std::optional<QString>> ids;
    for (const SettingsRules::LaunchEntry& e : SettingsRules::launchEntries(store->models()))
        ids.append(e.repoID);
    return ids;
}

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
    // The entries follow the installed models first; then the binding shows the stored choice.
    fillLaunchPicker();
    connect(app->store(), &ModelStore::modelsChanged, this, &GeneralSettings::fillLaunchPicker);
    ModelStore* store = app->store();
    ControlBinding::bind(m_launch,
                         ControlBinding::choice(
                             Bindable(settings->defaultModelID).following(store, &ModelStore::modelsChanged),
                             [store] { return launchIDs(store); }));

    m_keepLoaded =
        new ToggleRow(QStringLiteral("Keep model loaded in the background"), settings->keepModelLoaded);
    m_keepLoaded->setObjectName(QStringLiteral("KeepModelLoadedRow"));
    m_keepLoaded->setToolTip(
        QStringLiteral("When off, the model unloads and frees memory when all windows close"));
    section->addRow(m_keepLoaded);

    m_menuBarExtra = new ToggleRow(QStringLiteral("Show menu bar extra"), settings->menuBarExtraEnabled);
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
    ControlBinding::bind(m_systemPrompt, settings->defaultSystemPrompt);
}

void GeneralSettings::fillLaunchPicker() {
    const QList<SettingsRules::LaunchEntry> entries = SettingsRules::launchEntries(m_app->store()->models());
    QComboBox* menu = m_launch->menu();
    // Refilling is not a choice of the user's: it writes nothing.
    const QSignalBlocker quiet(menu);
    menu->clear();
    for (const SettingsRules::LaunchEntry& e : entries)
        menu->addItem(e.title, e.repoID ? QVariant(*e.repoID) : QVariant());
}
