#pragma once

// The input bar's template popover: the prompt library's templates by category with a name
// filter, the chosen one with a field per placeholder, and "Use Template", which hands the filled
// text over and closes the window the picker sits in. It only reads the library.

#include "Models/PromptTemplate.h"

#include <QHash>
#include <QList>
#include <QWidget>
#include <optional>

class AutoGrowTextEdit;
class PlainLabel;
class PromptLibrary;
class QLineEdit;
class StyledButton;
class QScrollArea;
class QStackedWidget;
class QTreeWidget;
class QVBoxLayout;

class PromptTemplatePicker : public QWidget {
    Q_OBJECT

public:
    static constexpr int kListWidth = 230;
    static constexpr int kDetailWidth = 300;
    static constexpr int kHeight = 340;

    explicit PromptTemplatePicker(PromptLibrary* library, QWidget* parent = nullptr);

    const std::optional<PromptTemplate>& selected() const { return m_selected; }
    const QHash<QString, QString>& values() const { return m_values; }
    // Shows a template in the detail pane, as a click on its row does.
    void select(const PromptTemplate& chosen);
    // The fields of the shown template's placeholders, in order.
    QList<AutoGrowTextEdit*> fields() const { return m_fields; }

Q_SIGNALS:
    // The selected template filled with what was typed, once per press of "Use Template".
    void used(const QString& text);

protected:
    void changeEvent(QEvent* event) override;

private:
    void rebuildList();
    void showDetail();
    void useTemplate();

    PromptLibrary* m_library;
    QLineEdit* m_filter;
    QTreeWidget* m_list;
    QStackedWidget* m_detail;
    QWidget* m_hint;
    QWidget* m_chosen;
    PlainLabel* m_name;
    PlainLabel* m_text;
    QScrollArea* m_textScroll;
    QWidget* m_fieldBox;
    QVBoxLayout* m_fieldLayout;
    StyledButton* m_use;
    QList<AutoGrowTextEdit*> m_fields;
    std::optional<PromptTemplate> m_selected;
    QHash<QString, QString> m_values;
    bool m_rebuilding = false;
};
