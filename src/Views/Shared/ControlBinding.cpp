#include "Views/Shared/ControlBinding.h"

#include "Views/Shared/ParamsEditor.h"
#include "Views/Shared/Picker.h"
#include "Views/Shared/SegmentedControl.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QSlider>

namespace {

// What a bound control holds: the value, and whether it is being shown (not edited) right now.
template <typename T> class Link : public QObject {
public:
    Link(QObject* control, Bindable<T> value) : QObject(control), value(std::move(value)) {}

    // Runs `show` now and after every change of the value.
    template <typename F> void follow(F show) {
        show();
        value.observe(this, show);
    }

    Bindable<T> value;
    bool showing = false;
};

} // namespace

namespace ControlBinding {

void bind(QAbstractButton* toggle, Bindable<bool> value) {
    auto* link = new Link<bool>(toggle, std::move(value));
    link->follow([toggle, link] {
        const bool on = link->value.read();
        if (toggle->isChecked() != on)
            toggle->setChecked(on);
    });
    // clicked comes only from the user, never from showing a value.
    QObject::connect(toggle, &QAbstractButton::clicked, link, [link](bool on) { link->value.write(on); });
}

void bind(QLineEdit* field, Bindable<QString> value) {
    auto* link = new Link<QString>(field, std::move(value));
    link->follow([field, link] {
        const QString stored = link->value.read();
        if (stored != field->text())
            field->setText(stored);
    });
    QObject::connect(field, &QLineEdit::textEdited, link,
                     [link](const QString& text) { link->value.write(text); });
}

void bind(QPlainTextEdit* editor, Bindable<QString> value) {
    auto* link = new Link<QString>(editor, std::move(value));
    link->follow([editor, link] {
        const QString stored = link->value.read();
        // The editor's own keystroke comes back here: leave its cursor where it is.
        if (editor->toPlainText() == stored)
            return;
        link->showing = true;
        editor->setPlainText(stored);
        link->showing = false;
    });
    QObject::connect(editor, &QPlainTextEdit::textChanged, link, [editor, link] {
        if (!link->showing)
            link->value.write(editor->toPlainText());
    });
}

std::optional<qint64> parseInteger(const QString& text, const QLocale& locale) {
    bool ok = false;
    const qlonglong value = locale.toLongLong(text.trimmed(), &ok);
    if (!ok)
        return std::nullopt;
    return qint64(value);
}

std::optional<qint64> IntegerFormat::read(const QString& typed) const {
    const std::optional<qint64> value = parseInteger(typed, locale);
    if (!value || *value > largest)
        return std::nullopt;
    return value;
}

void bind(QLineEdit* field, Bindable<qint64> value, IntegerFormat format) {
    auto* link = new Link<qint64>(field, std::move(value));
    // A field the user is typing in keeps the text until it is committed.
    link->follow([field, link, format] {
        if (!field->isModified())
            field->setText(format.text(link->value.read()));
    });
    // A commit writes only after the user typed: passing through the field is not an edit.
    QObject::connect(field, &QLineEdit::editingFinished, link, [field, link, format] {
        if (!field->isModified())
            return;
        if (const std::optional<qint64> typed = format.read(field->text()))
            link->value.write(*typed);
        field->setModified(false);
        field->setText(format.text(link->value.read()));
    });
}

void bind(ParamsEditor* editor, Bindable<GenerationParams> value) {
    auto* link = new Link<GenerationParams>(editor, std::move(value));
    // The editor keeps a knob or a field that already stands for the value shown.
    link->follow([editor, link] { editor->setParams(link->value.read()); });
    QObject::connect(editor, &ParamsEditor::edited, link,
                     [link](const GenerationParams& params) { link->value.write(params); });
}

void bind(SegmentedControl* control, Bindable<int> index) {
    auto* link = new Link<int>(control, std::move(index));
    link->follow([control, link] { control->setCurrent(link->value.read()); });
    QObject::connect(control, &SegmentedControl::currentChanged, link, [link](int chosen) {
        if (chosen >= 0)
            link->value.write(chosen);
    });
}

void bind(Picker* picker, Bindable<int> index) {
    auto* link = new Link<int>(picker, std::move(index));
    link->follow([picker, link] {
        const QSignalBlocker quiet(picker->menu());
        picker->setCurrent(link->value.read());
    });
    QObject::connect(picker, &Picker::currentChanged, link, [link](int chosen) {
        if (chosen >= 0)
            link->value.write(chosen);
    });
}

void bind(const QList<QAbstractButton*>& buttons, Bindable<int> index) {
    if (buttons.isEmpty())
        return;
    auto* link = new Link<int>(buttons.first(), std::move(index));
    auto show = [buttons, link] {
        const int current = link->value.read();
        for (qsizetype i = 0; i < buttons.size(); ++i)
            buttons[i]->setChecked(i == current);
    };
    link->follow(show);
    for (qsizetype i = 0; i < buttons.size(); ++i) {
        // A press writes its choice, also the current one; the marks stay with the stored value.
        QObject::connect(buttons[i], &QAbstractButton::clicked, link, [link, show, i] {
            link->value.write(int(i));
            show();
        });
    }
}

void bind(QSlider* slider, Bindable<int> stop) {
    auto* link = new Link<int>(slider, std::move(stop));
    link->follow([slider, link] {
        link->showing = true;
        slider->setValue(link->value.read());
        link->showing = false;
    });
    QObject::connect(slider, &QSlider::valueChanged, link, [link](int taken) {
        if (!link->showing)
            link->value.write(taken);
    });
}

} // namespace ControlBinding
