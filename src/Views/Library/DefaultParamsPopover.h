#pragma once

#include "Models/GenerationParams.h"
#include "Views/Shared/Bindable.h"

#include <QFrame>
#include <QString>
#include <functional>

class ModelStore;
class StyledButton;
class QVBoxLayout;

// A model's stored default parameters as an editor edits them: the built-in default while it
// has none. Every write goes to the model store at once; a change of the store's record that
// alters them is told to observers, other changes of the store are not.
Bindable<GenerationParams> modelDefaultParams(ModelStore* store, const QString& repoID);

// Makes the parameter editor over a binding; none: the chat views' parameter editor.
using ParamsEditorFactory =
    std::function<QWidget*(QWidget* parent, const Bindable<GenerationParams>& params)>;

// The popover of a model's default parameters: a title, the parameter editor on the model's
// defaults and "Reset to app defaults", which clears them. A popup frame: a click outside closes it.
class DefaultParamsPopover : public QFrame {
    Q_OBJECT

public:
    static constexpr int kWidth = 300;

    DefaultParamsPopover(ModelStore* store, const QString& repoID, const ParamsEditorFactory& editor,
                         QWidget* parent = nullptr);

    const Bindable<GenerationParams>& binding() const { return m_binding; }
    QWidget* editor() const { return m_editor; }
    StyledButton* resetButton() const { return m_reset; }

    // Opens under the anchor, centred on it, or above it when there is no room below.
    void popUp(QWidget* anchor);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Bindable<GenerationParams> m_binding;
    QWidget* m_editor;
    StyledButton* m_reset;
};
