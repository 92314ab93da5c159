#pragma once

#include "Models/GenerationParams.h"
#include "Views/Shared/Bindable.h"

#include <QList>
#include <QLocale>
#include <QString>
#include <concepts>
#include <functional>
#include <limits>
#include <optional>

class ParamsEditor;
class Picker;
class QAbstractButton;
class QLineEdit;
class QPlainTextEdit;
class QSlider;
class SegmentedControl;

// The one way a control is bound two-way to a value (a setting's entry, or any Bindable): the
// control shows the value when bound and follows each change made elsewhere; what the user does
// writes the value at once. Showing a value never writes it, and a change that comes back from
// the control's own edit leaves the control as it is (a text keeps its cursor, a held slider its
// knob). The binding lives as long as the control.
namespace ControlBinding {

// A switch or check box: each flip by the user writes.
void bind(QAbstractButton* toggle, Bindable<bool> value);

// A one-line field: every edit writes the whole text.
void bind(QLineEdit* field, Bindable<QString> value);

// A multi-line plain-text editor: every edit writes the whole text.
void bind(QPlainTextEdit* editor, Bindable<QString> value);

// Whole numbers as text in a locale's digits and grouping, stored as plain integers, up to
// `largest`.
struct IntegerFormat {
    QLocale locale = QLocale();
    qint64 largest = std::numeric_limits<qint64>::max();

    QString text(qint64 value) const { return locale.toString(value); }
    // The typed text as a whole number within range; nullopt for anything else.
    std::optional<qint64> read(const QString& typed) const;
};
// A whole number in `locale`'s digits, grouping allowed; nullopt for anything else.
std::optional<qint64> parseInteger(const QString& text, const QLocale& locale);

// A number field: an edit is written when it is committed (Return, or focus leaving a field the
// user typed in), also when it equals the stored value; text that reads as no number in range
// writes nothing. Either way the field then shows the stored value.
void bind(QLineEdit* field, Bindable<qint64> value, IntegerFormat format = {});

// The generation-parameter editor: every step writes the whole record.
void bind(ParamsEditor* editor, Bindable<GenerationParams> value);

// One of several choices by index (-1: none of them). The segmented control and the pop-up menu
// write when the user picks another entry; refilling a menu's entries writes nothing.
void bind(SegmentedControl* control, Bindable<int> index);
void bind(Picker* picker, Bindable<int> index);
// One button per choice, the current one checked; a press writes its choice, also the current.
void bind(const QList<QAbstractButton*>& buttons, Bindable<int> index);
// A slider over stops: each stop the slider takes writes, while it is dragged too.
void bind(QSlider* slider, Bindable<int> stop);

// A value among `choices` (a list, or what gives the list as it now stands) seen as its index.
template <typename T, std::invocable F> Bindable<int> choice(const Bindable<T>& value, F choices) {
    return value.template through<int>([choices](const T& v) { return int(choices().indexOf(v)); },
                                       [choices](const int& index) { return T(choices().at(index)); });
}
template <typename T> Bindable<int> choice(const Bindable<T>& value, const QList<T>& choices) {
    return choice(value, [choices] { return choices; });
}

} // namespace ControlBinding
