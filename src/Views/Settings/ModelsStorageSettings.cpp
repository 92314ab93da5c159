#include "Views/Settings/ModelsStorageSettings.h"

#include "DesignSystem/OrvikTheme.h"
#include "Hub/ModelStore.h"
#include "Platform/FileReveal.h"
#include "Services/AppSettings.h"
#include "ViewModels/AppModel.h"
#include "Views/Settings/SettingsRules.h"
#include "Views/Settings/SettingsSection.h"
#include "Views/Settings/ToggleRow.h"
#include "Views/Shared/ControlBinding.h"
#include "Views/Shared/FormRow.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/RevealAlert.h"
#include "Views/Shared/StyledButton.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPointer>

namespace {

constexpr int kTokenFieldWidth = 260;

QWidget* row(std::initializer_list<QWidget*> parts, int spacing = 8) {
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* w : parts)
        layout->addWidget(w);
    return box;
}

} // namespace

ModelsStorageSettings::ModelsStorageSettings(AppModel* app, QWidget* parent)
    : SettingsForm(parent), m_app(app),
      m_reveal([this](const QString& path) { revealWithAlert(this, path); }) {
    setObjectName(QStringLiteral("ModelsStorageSettings"));
    AppSettings* settings = app->settings();

    SettingsSection* storage = addSection();
    m_folder = new PlainLabel({}, OrvikTheme::caption(), [] { return OrvikTheme::textSecondary; });
    m_folder->setObjectName(QStringLiteral("ModelsFolderPath"));
    m_folder->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    m_folder->installEventFilter(this);
    m_revealButton = new StyledButton(StyledButton::Style::bordered, QStringLiteral("Reveal"));
    m_revealButton->setObjectName(QStringLiteral("RevealModelsFolderButton"));
    connect(m_revealButton, &StyledButton::clicked, this, [this] {
        if (m_reveal)
            m_reveal(m_app->store()->modelsRoot());
    });
    QWidget* folderBox = row({m_folder, m_revealButton});
    static_cast<QHBoxLayout*>(folderBox->layout())->setStretch(0, 1);
    auto* folderRow = new FormRow(QStringLiteral("Models folder:"), folderBox);
    folderRow->layout()->setAlignment(folderBox, Qt::Alignment());
    storage->addRow(folderRow);

    m_usage = new PlainLabel({}, OrvikTheme::body(), [] { return OrvikTheme::textPrimary; });
    m_usage->setObjectName(QStringLiteral("TotalUsage"));
    storage->addRow(new FormRow(QStringLiteral("Total usage:"), m_usage));
    showUsage();
    connect(app->store(), &ModelStore::modelsChanged, this, &ModelsStorageSettings::showUsage);

    SettingsSection* hub = addSection(QStringLiteral("Hugging Face"));
    m_token = new QLineEdit;
    ControlBinding::bind(m_token, settings->hfToken);
    m_token->setObjectName(QStringLiteral("AccessTokenField"));
    m_token->setFixedWidth(kTokenFieldWidth);
    m_token->setPlaceholderText(SettingsRules::tokenPlaceholder());
    m_token->setAccessibleName(QStringLiteral("Access token"));
    m_token->setFont(OrvikTheme::body());
    m_visibility = new StyledButton(StyledButton::Style::plain, QString());
    m_visibility->setObjectName(QStringLiteral("TokenVisibilityButton"));
    m_visibility->setForeground([] { return OrvikTheme::textSecondary; });
    m_visibility->setFocusPolicy(Qt::StrongFocus);
    connect(m_visibility, &StyledButton::clicked, this, [this] { setTokenVisible(!m_tokenVisible); });
    auto* tokenRow = new FormRow(QStringLiteral("Access token:"), row({m_token, m_visibility}, 6));
    tokenRow->setCaption(SettingsRules::tokenCaption());
    tokenRow->caption()->setColor([] { return OrvikTheme::textTertiary; });
    hub->addRow(tokenRow);
    setTokenVisible(false);

    m_verify =
        new ToggleRow(QStringLiteral("Verify file sizes after download"), settings->autoVerifyDownloads);
    m_verify->setObjectName(QStringLiteral("VerifyDownloadsRow"));
    hub->addRow(m_verify);
}

void ModelsStorageSettings::setTokenVisible(bool visible) {
    m_tokenVisible = visible;
    m_token->setEchoMode(visible ? QLineEdit::Normal : QLineEdit::Password);
    m_visibility->setSymbol(visible ? QStringLiteral("eye.slash") : QStringLiteral("eye"), 15);
    m_visibility->setAccessibleName(visible ? QStringLiteral("Hide token") : QStringLiteral("Show token"));
}

bool ModelsStorageSettings::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_folder && event->type() == QEvent::Resize)
        showFolder();
    return SettingsForm::eventFilter(watched, event);
}

void ModelsStorageSettings::showFolder() {
    const QString path = m_app->store()->modelsRoot();
    m_folder->setText(m_folder->fontMetrics().elidedText(path, Qt::ElideMiddle, m_folder->width()));
    m_folder->setToolTip(path.toHtmlEscaped());
}

void ModelsStorageSettings::showUsage() {
    m_usage->setText(
        SettingsRules::usageText(m_app->store()->totalSizeBytes(), m_app->store()->models().size()));
}
