#pragma once

#include "Views/Shared/Bindable.h"
#include "Views/Shared/FormRow.h"

class Switch;

// A settings row of a switch with its title beside it, bound two-way to a Boolean value: it
// follows the value, and each flip by the user (on the switch or its title) writes it at once.
class ToggleRow : public FormRow {
    Q_OBJECT

public:
    ToggleRow(const QString& title, Bindable<bool> value, QWidget* parent = nullptr);

    Switch* toggle() const { return m_switch; }
    PlainLabel* label() const { return m_label; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Switch* m_switch;
    PlainLabel* m_label;
};
