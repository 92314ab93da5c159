#pragma once

#include "Views/Shared/FormRow.h"

#include <QByteArray>
#include <QPointer>

class Switch;

// A settings row of a switch with its title beside it, bound two-way to a Boolean property of a
// settings object: it follows the property's change signal, and each flip by the user writes the
// property at once. Showing the stored value writes nothing.
class ToggleRow : public FormRow {
    Q_OBJECT

public:
    // `property` names a bool property of `source` with a NOTIFY signal.
    ToggleRow(const QString& title, QObject* source, const char* property, QWidget* parent = nullptr);

    Switch* toggle() const { return m_switch; }
    PlainLabel* label() const { return m_label; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private Q_SLOTS:
    void refresh();

private:
    Switch* m_switch;
    PlainLabel* m_label;
    QPointer<QObject> m_source;
    QByteArray m_property;
};
