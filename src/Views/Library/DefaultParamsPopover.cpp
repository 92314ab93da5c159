/*
 * Edits one model's stored default parameters through a binding that reads from, writes to and
 * watches the model store. The editor's values go into the store through the binding, and the
 * store's change signal brings the stored values back to the observers. The reset button bypasses
 * the binding and clears the record's defaults directly, after which the same signal path can
 * refresh the editor.
 */
#include "Views/Library/DefaultParamsPopover.h"

#include "DesignSystem/OrvikTheme.h"
#include "Hub/ModelStore.h"
#include "Views/Shared/ControlBinding.h"
#include "Views/Shared/ParamsEditor.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/PopoverPlacement.h"
#include "Views/Shared/StyledButton.h"

#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>
#include <algorithm>
#include <memory>

namespace {

constexpr int kAnchorGap = 4;

} // namespace

// The three functions share a guarded store pointer. Once the store is gone, reading gives the
// built-in parameters, and writing or starting to observe does nothing.
Bindable<GenerationParams> modelDefaultParams(ModelStore* store, const QString& repoID) {
    QPointer<ModelStore> model(store);
    auto read = [model, repoID] {
        const std::optional<LocalModel> record = model ? model->model(repoID) : std::nullopt;
        // The record's built-in default, not the settings' defaults for new conversations.
        return record && record->defaultParams ? *record->defaultParams : GenerationParams();
    };
    auto write = [model, repoID](const GenerationParams& params) {
        if (model)
            model->setDefaultParams(params, repoID);
    };
    auto observe = [model, read](QObject* context, std::function<void()> changed) {
        // Holds the last value told to this observer. It is shared, so all copies of the callback
        // compare with and update the same value; each call of observe makes its own.
        auto shown = std::make_shared<GenerationParams>(read());
        if (model)
            QObject::connect(model, &ModelStore::modelsChanged, context, [read, shown, changed] {
                const GenerationParams now = read();
                if (now == *shown)
                    return;
                *shown = now;
                // The remembered value is already the new one here, so a modelsChanged raised from
                // within this call does not report the same change twice.
                changed();
            });
    };
    return Bindable<GenerationParams>(read, write, observe);
}

DefaultParamsPopover::DefaultParamsPopover(ModelStore* store, const QString& repoID,
                                           const ParamsEditorFactory& editor, QWidget* parent)
    : QFrame(parent, Qt::Popup), m_binding(modelDefaultParams(store, repoID)),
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
    // An empty factory tests as false and selects the standard editor. A given factory receives
    // the binding and has to connect its widget to it itself.
    if (editor) {
        m_editor = editor(this, m_binding);
    } else {
        auto* params = new ParamsEditor(this);
        // Each step is stored at once; the stored value comes back and is only shown.
        ControlBinding::bind(params, m_binding);
        m_editor = params;
    }
    layout->addWidget(m_editor);
    m_reset->setObjectName(QStringLiteral("resetDefaults"));
    m_reset->setLabelFont(OrvikTheme::caption());
    m_reset->setForeground([] { return OrvikTheme::accent(); });
    layout->addWidget(m_reset, 0, Qt::AlignLeft);
    // Clearing needs the store itself: the binding can only write a full set of parameters, which
    // would leave the model with explicit defaults. With none stored, reading gives the built-in
    // ones.
    connect(m_reset, &QAbstractButton::clicked, this,
            [store, repoID] { store->setDefaultParams(std::nullopt, repoID); });
}

void DefaultParamsPopover::popUp(QWidget* anchor) {
    // The size has to be settled first, as the placement is worked out from it, and the move comes
    // before show() so the popup appears in its place.
    adjustSize();
    move(PopoverPlacement::placeAgainst(anchor, size(), kAnchorGap, PopoverPlacement::Edge::below));
    show();
}

void DefaultParamsPopover::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double line = OrvikTheme::Spacing::hairline;
    // The pen is twice the line wide and centred on this box. With a line of 1 the box lies 1
    // inside the edge and the stroke covers 0 to 2, so nothing of it is cut off.
    const QRectF box = QRectF(rect()).adjusted(line, line, -line, -line);
    // A popup window has square corners unless a compositor blends it: fill it whole.
    p.fillRect(rect(), OrvikTheme::surface.resolve(this));
    p.setPen(QPen(OrvikTheme::border.resolve(this).darker(110), line * 2));
    p.drawRect(box);
}
