#include "Views/Settings/InferenceSettings.h"

#include "DesignSystem/OrvikTheme.h"
#include "Platform/PlatformText.h"
#include "Services/AppSettings.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/CacheLimit.h"
#include "Views/Settings/SettingsSection.h"
#include "Views/Shared/ControlBinding.h"
#include "Views/Shared/FormRow.h"
#include "Views/Shared/ParamsEditor.h"
#include "Views/Shared/PlainLabel.h"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QVBoxLayout>

namespace {

constexpr int kNumberFieldWidth = 90;

QLineEdit* numberField() {
    auto* field = new QLineEdit;
    field->setFixedWidth(kNumberFieldWidth);
    field->setPlaceholderText(QStringLiteral("0"));
    field->setFont(OrvikTheme::body());
    field->setAlignment(Qt::AlignRight);
    return field;
}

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
    : SettingsForm(parent), m_params(new ParamsEditor), m_cacheLimit(numberField()),
      m_contextCap(numberField()) {
    setObjectName(QStringLiteral("InferenceSettings"));
    AppSettings* settings = app->settings();

    SettingsSection* defaults = addSection(QStringLiteral("Default generation parameters"));
    m_params->setObjectName(QStringLiteral("DefaultParamsEditor"));
    ControlBinding::bind(m_params, settings->defaultParams);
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
    m_cacheLimit->setObjectName(QStringLiteral("CacheLimitField"));
    // A limit whose byte count would not fit in 64 bits is refused.
    ControlBinding::bind(m_cacheLimit, settings->gpuCacheLimitMB, {.largest = CacheLimit::kLargestMegabytes});
    auto* cacheRow = new FormRow(QStringLiteral("GPU cache limit:"),
                                 fieldWithUnit(m_cacheLimit, QStringLiteral("MB (0 = automatic)")));
    cacheRow->setToolTip(PlatformText::text(
        QStringLiteral("Caps MLX's buffer cache; lower values return memory to macOS sooner")));
    engine->addRow(cacheRow);

    m_contextCap->setObjectName(QStringLiteral("ContextCapField"));
    ControlBinding::bind(m_contextCap, settings->contextLengthCap);
    engine->addRow(new FormRow(QStringLiteral("Context length cap:"),
                               fieldWithUnit(m_contextCap, QStringLiteral("tokens (0 = model maximum)"))));
}
