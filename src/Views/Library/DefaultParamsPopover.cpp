#include "Views/Library/DefaultParamsPopover.h"

#include "DesignSystem/OrvikTheme.h"
#include "Hub/ModelStore.h"
#include "Views/Shared/ParamsEditor.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/PopoverPlacement.h"
#include "Views/Shared/StyledButton.h"

#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

namespace {

constexpr int kAnchorGap = 4;

} // namespace

ParamsBinding::ParamsBinding(ModelStore* store, QString repoID, QObject* parent)
    : QObject(parent), m_store(store), m_repoID(std::move(repoID)) {
    refresh();
    connect(store, &ModelStore::modelsChanged, this, &ParamsBinding::refresh);
}

GenerationParams ParamsBinding::value() const {
    return m_value;
}

void ParamsBinding::write(const GenerationParams& params) {
    m_store->setDefaultParams(params, m_repoID);
}

void ParamsBinding::refresh() {
    const std::optional<LocalModel> model = m_store->model(m_repoID);
    // The record's built-in default, not the settings' defaults for new conversations.
    const GenerationParams value = model && model->defaultParams ? *model->defaultParams : GenerationParams();
    if (value == m_value)
        return;
    m_value = value;
    Q_EMIT valueChanged(value);
}

DefaultParamsPopover::DefaultParamsPopover(ModelStore* store, const QString& repoID,
                                           const ParamsEditorFactory& editor, QWidget* parent)
    : QFrame(parent, Qt::Popup), m_binding(new ParamsBinding(store, repoID, this)),
      m_reset(new StyledButton(StyledButton::Style::plain, QStringLiteral("Reset to app defaults"), this)) {
    setObjectName(QStringLiteral("defaultParamsPopover"));
    setFixedWidth(kWidth);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    auto* title = new PlainLabel(
        QStringLiteral("Default parameters for ") + shortModelName(repoID), OrvikTheme::bodyEmphasis(),
        [] { return OrvikTheme::textPrimary; }, this);
    title->setObjectName(QStringLiteral("paramsTitle"));
    title->setWordWrap(true);
    layout->addWidget(title);
    if (editor) {
        m_editor = editor(this, m_binding);
    } else {
        auto* params = new ParamsEditor(this);
        params->setParams(m_binding->value());
        // Each step is stored at once; the stored value comes back and is only shown.
        connect(params, &ParamsEditor::edited, m_binding, &ParamsBinding::write);
        connect(m_binding, &ParamsBinding::valueChanged, params, &ParamsEditor::setParams);
        m_editor = params;
    }
    layout->addWidget(m_editor);
    m_reset->setObjectName(QStringLiteral("resetDefaults"));
    m_reset->setLabelFont(OrvikTheme::caption());
    m_reset->setForeground([] { return OrvikTheme::accent(); });
    layout->addWidget(m_reset, 0, Qt::AlignLeft);
    connect(m_reset, &QAbstractButton::clicked, this,
            [store, repoID] { store->setDefaultParams(std::nullopt, repoID); });
}

void DefaultParamsPopover::popUp(QWidget* anchor) {
    adjustSize();
    move(PopoverPlacement::placeAgainst(anchor, size(), kAnchorGap, PopoverPlacement::Edge::below));
    show();
}

void DefaultParamsPopover::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double line = OrvikTheme::Spacing::hairline;
    const QRectF box = QRectF(rect()).adjusted(line, line, -line, -line);
    // A popup window has square corners unless a compositor blends it: fill it whole.
    p.fillRect(rect(), OrvikTheme::surface.resolve(this));
    p.setPen(QPen(OrvikTheme::border.resolve(this).darker(110), line * 2));
    p.drawRect(box);
}
