#include "Views/Settings/InferenceSettings.h"

#include "DesignSystem/OrvikTheme.h"
#include "Platform/PlatformText.h"
#include "Services/AppSettings.h"
#include "ViewModels/AppModel.h"
#include "Views/Settings/SettingsSection.h"
#include "Views/Shared/FormRow.h"
#include "Views/Shared/ParamsEditor.h"
#include "Views/Shared/PlainLabel.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {

constexpr int kNumberFieldWidth = 90;

QWidget* fieldWithUnit(QLineEdit* field, const QString& unit) {
    auto* box = new QWidget;
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(field);
    layout->addWidget(new PlainLabel(
        unit, OrvikTheme::body(), [] { return OrvikTheme::textSecondary; }, box));
    return box;
}

} // namespace

InferenceSettings::InferenceSettings(AppModel* app, QWidget* parent)
    : SettingsForm(parent), m_app(app), m_params(new ParamsEditor),
      m_cacheLimitBinding(IntegerSettingField::gpuCacheLimit(app->settings())),
      m_contextCapBinding(IntegerSettingField::contextLengthCap(app->settings())) {
    setObjectName(QStringLiteral("InferenceSettings"));
    AppSettings* settings = app->settings();

    SettingsSection* defaults = addSection(QStringLiteral("Default generation parameters"));
    m_params->setObjectName(QStringLiteral("DefaultParamsEditor"));
    m_params->setParams(settings->defaultParams());
    connect(m_params, &ParamsEditor::edited, this,
            [this](const GenerationParams& params) { m_app->settings()->setDefaultParams(params); });
    connect(settings, &AppSettings::defaultParamsChanged, this,
            [this] { m_params->setParams(m_app->settings()->defaultParams()); });
    auto* editorBox = new QWidget;
    auto* editorLayout = new QVBoxLayout(editorBox);
    editorLayout->setContentsMargins(0, 0, 0, 0);
    editorLayout->setSpacing(8);
    editorLayout->addWidget(m_params);
    auto* caption = new PlainLabel(
        QStringLiteral("Used for new conversations; each conversation can override them."),
        OrvikTheme::caption(), [] { return OrvikTheme::textTertiary; }, editorBox);
    caption->setObjectName(QStringLiteral("DefaultParamsCaption"));
    caption->setWordWrap(true);
    editorLayout->addWidget(caption);
    defaults->addRow(editorBox);

    SettingsSection* engine = addSection(QStringLiteral("Engine"));
    m_cacheLimit = numberField(&m_cacheLimitBinding, &AppSettings::gpuCacheLimitMBChanged);
    m_cacheLimit->setObjectName(QStringLiteral("CacheLimitField"));
    auto* cacheRow = new FormRow(QStringLiteral("GPU cache limit:"),
                                 fieldWithUnit(m_cacheLimit, QStringLiteral("MB (0 = automatic)")));
    cacheRow->setToolTip(PlatformText::text(
        QStringLiteral("Caps MLX's buffer cache; lower values return memory to macOS sooner")));
    engine->addRow(cacheRow);

    m_contextCap = numberField(&m_contextCapBinding, &AppSettings::contextLengthCapChanged);
    m_contextCap->setObjectName(QStringLiteral("ContextCapField"));
    engine->addRow(new FormRow(QStringLiteral("Context length cap:"),
                               fieldWithUnit(m_contextCap, QStringLiteral("tokens (0 = model maximum)"))));
}

QLineEdit* InferenceSettings::numberField(IntegerSettingField* binding, void (AppSettings::*changed)()) {
    auto* field = new QLineEdit;
    field->setFixedWidth(kNumberFieldWidth);
    field->setPlaceholderText(QStringLiteral("0"));
    field->setFont(OrvikTheme::body());
    field->setAlignment(Qt::AlignRight);
    field->setText(binding->text());
    // A commit writes only after the user typed: passing through the field is not an edit.
    connect(field, &QLineEdit::editingFinished, this, [field, binding] {
        if (!field->isModified())
            return;
        binding->commit(field->text());
        field->setModified(false);
        field->setText(binding->text());
    });
    connect(m_app->settings(), changed, field, [field, binding] {
        if (!field->isModified())
            field->setText(binding->text());
    });
    return field;
}
