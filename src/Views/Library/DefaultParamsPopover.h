#pragma once

#include "Models/GenerationParams.h"

#include <QFrame>
#include <QObject>
#include <QString>
#include <functional>

class ModelStore;
class StyledButton;
class QVBoxLayout;

// The two-way value an editor of generation parameters works on: a model's stored defaults, or
// the built-in default while it has none. Every write goes to the model store at once; a change
// of the store's record comes back as valueChanged.
class ParamsBinding : public QObject {
    Q_OBJECT

public:
    ParamsBinding(ModelStore* store, QString repoID, QObject* parent = nullptr);

    GenerationParams value() const;
    void write(const GenerationParams& params);

Q_SIGNALS:
    void valueChanged(const GenerationParams& params);

private:
    void refresh();

    ModelStore* m_store;
    QString m_repoID;
    GenerationParams m_value;
};

// Makes the parameter editor over a binding; none: the chat views' parameter editor.
using ParamsEditorFactory = std::function<QWidget*(QWidget* parent, ParamsBinding* binding)>;

// The popover of a model's default parameters: a title, the parameter editor on the model's
// defaults and "Reset to app defaults", which clears them. A popup frame: a click outside closes it.
class DefaultParamsPopover : public QFrame {
    Q_OBJECT

public:
    static constexpr int kWidth = 300;

    DefaultParamsPopover(ModelStore* store, const QString& repoID, const ParamsEditorFactory& editor,
                         QWidget* parent = nullptr);

    ParamsBinding* binding() const { return m_binding; }
    QWidget* editor() const { return m_editor; }
    StyledButton* resetButton() const { return m_reset; }

    // Opens under the anchor, centred on it, or above it when there is no room below.
    void popUp(QWidget* anchor);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ParamsBinding* m_binding;
    QWidget* m_editor;
    StyledButton* m_reset;
};
