#include "Views/Shared/ControlBinding.h"
#include "Views/Shared/DoubleSlider.h"
#include "Views/Shared/ParamsEditor.h"
#include "Views/Shared/Picker.h"
#include "Views/Shared/SegmentedControl.h"
#include "Views/Shared/Switch.h"
#include "support/AppFolderFiles.h"
#include "support/ViewTestKit.h"

#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <gtest/gtest.h>

namespace {

// A settings document of one text.
class Store : public SettingsDocument {
public:
    Store() : SettingsDocument(QStringLiteral("binding-test")) { read(); }
    Setting<QString> prompt{this, "prompt", QStringLiteral("Be brief.")};
};

// A value held by the test: each write is counted, and a change made "elsewhere" is announced
// as a store announces one.
template <typename T> class Held {
public:
    explicit Held(T value) : value(std::move(value)) {}

    Bindable<T> bindable() {
        return Bindable<T>([this] { return value; },
                           [this](const T& v) {
                               ++writes;
                               value = v;
                               announce();
                           },
                           [this](QObject* context, std::function<void()> changed) {
                               listeners.append({context, std::move(changed)});
                           });
    }
    void changeElsewhere(T v) {
        value = std::move(v);
        announce();
    }

    T value;
    int writes = 0;

private:
    void announce() {
        for (auto& [context, changed] : listeners)
            if (context)
                changed();
    }
    QList<std::pair<QPointer<QObject>, std::function<void()>>> listeners;
};

class ControlBindingTest : public ::testing::Test {
protected:
    void SetUp() override { AppFolderFiles::reset(); }
    void TearDown() override { AppFolderFiles::reset(); }
};

} // namespace

TEST_F(ControlBindingTest, ATextFieldShowsTheValueWritesEditsAndFollowsOutsideChanges) {
    Store store;
    int writes = 0;
    Bindable<QString> counted(store.prompt);
    counted.write = [&writes, write = counted.write](const QString& v) {
        ++writes;
        write(v);
    };
    QWidget window;
    auto* field = new QLineEdit(&window);
    ControlBinding::bind(field, counted);
    ASSERT_TRUE(ViewTestKit::showAndWait(&window));
    EXPECT_EQ(field->text(), QStringLiteral("Be brief."));
    EXPECT_EQ(writes, 0) << "showing the value writes nothing";
    EXPECT_FALSE(QFile::exists(AppFolderFiles::path(QStringLiteral("binding-test.json"))));

    field->setFocus();
    field->end(false);
    ViewTestKit::type(field, QStringLiteral(" Very."));
    EXPECT_EQ(store.prompt(), QStringLiteral("Be brief. Very."));
    EXPECT_EQ(writes, 6) << "one write per keystroke";

    // A change from elsewhere reaches the field; the field's own echo leaves the cursor alone.
    field->setCursorPosition(3);
    store.prompt.setValue(QStringLiteral("Be brief. Very."));
    EXPECT_EQ(field->cursorPosition(), 3);
    store.prompt.setValue(QStringLiteral("Answer in French."));
    EXPECT_EQ(field->text(), QStringLiteral("Answer in French."));
    EXPECT_EQ(writes, 6) << "an outside change is not written back";
}

TEST_F(ControlBindingTest, AControlOutlivesTheDocumentItIsBoundTo) {
    auto store = std::make_unique<Store>();
    QLineEdit field;
    ControlBinding::bind(&field, store->prompt);
    store.reset();
    field.setText(QStringLiteral("still here"));
    Q_EMIT field.textEdited(field.text());
    EXPECT_EQ(field.text(), QStringLiteral("still here"));
}

// Every kind of bound control: it shows the value when bound and after a change made
// elsewhere, without writing; one action of the user writes once.
TEST_F(ControlBindingTest, EveryControlShowsAndFollowsWithoutWritingAndWritesWhatTheUserDoes) {
    QWidget window;
    window.resize(600, 400);

    Held<bool> on(true);
    auto* toggle = new Switch(&window);
    ControlBinding::bind(toggle, on.bindable());

    Held<QString> prompt(QStringLiteral("one"));
    auto* editor = new QPlainTextEdit(&window);
    ControlBinding::bind(editor, prompt.bindable());

    Held<qint64> number(1234);
    auto* numberField = new QLineEdit(&window);
    ControlBinding::bind(numberField, number.bindable(), {.locale = QLocale::c(), .largest = 5000});

    Held<int> segment(1);
    auto* segmented =
        new SegmentedControl({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}, &window);
    ControlBinding::bind(segmented, segment.bindable());

    Held<int> entry(2);
    auto* picker =
        new Picker(QString(), {QStringLiteral("x"), QStringLiteral("y"), QStringLiteral("z")}, &window);
    ControlBinding::bind(picker, entry.bindable());

    Held<int> pressed(0);
    QList<QAbstractButton*> buttons;
    for (int i = 0; i < 3; ++i) {
        auto* b = new QPushButton(QString::number(i), &window);
        b->setCheckable(true);
        buttons << b;
    }
    ControlBinding::bind(buttons, pressed.bindable());

    Held<int> stop(3);
    auto* slider = new QSlider(Qt::Horizontal, &window);
    slider->setRange(0, 6);
    ControlBinding::bind(slider, stop.bindable());

    GenerationParams warm;
    warm.temperature = 1.2f;
    Held<GenerationParams> params(warm);
    auto* paramsEditor = new ParamsEditor(&window);
    ControlBinding::bind(paramsEditor, params.bindable());

    ASSERT_TRUE(ViewTestKit::showAndWait(&window));
    const auto writes = [&] {
        return on.writes + prompt.writes + number.writes + segment.writes + entry.writes + pressed.writes +
               stop.writes + params.writes;
    };
    const auto expectShown = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(toggle->isChecked(), on.value);
        EXPECT_EQ(editor->toPlainText(), prompt.value);
        EXPECT_EQ(numberField->text(), QString::number(number.value));
        EXPECT_EQ(segmented->current(), segment.value);
        EXPECT_EQ(picker->current(), entry.value);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(buttons[i]->isChecked(), i == pressed.value) << i;
        EXPECT_EQ(slider->value(), stop.value);
        EXPECT_EQ(paramsEditor->params(), params.value);
    };
    expectShown("bound");
    EXPECT_EQ(writes(), 0);

    on.changeElsewhere(false);
    prompt.changeElsewhere(QStringLiteral("two"));
    number.changeElsewhere(42);
    segment.changeElsewhere(2);
    entry.changeElsewhere(0);
    pressed.changeElsewhere(2);
    stop.changeElsewhere(5);
    GenerationParams cool;
    cool.temperature = 0.2f;
    params.changeElsewhere(cool);
    expectShown("changed elsewhere");
    EXPECT_EQ(writes(), 0);

    ViewTestKit::click(toggle);
    EXPECT_EQ(on.writes, 1);
    EXPECT_TRUE(on.value);

    editor->moveCursor(QTextCursor::End);
    ViewTestKit::type(editor, QStringLiteral("!"));
    EXPECT_EQ(prompt.value, QStringLiteral("two!"));
    EXPECT_EQ(prompt.writes, 1);
    EXPECT_EQ(editor->textCursor().position(), 4) << "the echo keeps the cursor";

    numberField->setFocus();
    numberField->selectAll();
    QTest::keyClicks(numberField, QStringLiteral("77"));
    EXPECT_EQ(number.writes, 0) << "a number is written when committed";
    QTest::keyClick(numberField, Qt::Key_Return);
    EXPECT_EQ(number.writes, 1);
    EXPECT_EQ(number.value, 77);
    numberField->selectAll();
    QTest::keyClicks(numberField, QStringLiteral("5001"));
    QTest::keyClick(numberField, Qt::Key_Return);
    EXPECT_EQ(number.writes, 1) << "beyond the largest writes nothing";
    EXPECT_EQ(numberField->text(), QStringLiteral("77"));

    ViewTestKit::click(segmented->segment(0));
    EXPECT_EQ(segment.value, 0);
    EXPECT_EQ(segment.writes, 1);

    picker->menu()->setFocus();
    QTest::keyClick(picker->menu(), Qt::Key_End);
    EXPECT_EQ(entry.value, 2);
    EXPECT_EQ(entry.writes, 1);

    ViewTestKit::click(buttons[2]);
    EXPECT_EQ(pressed.writes, 1) << "pressing the current choice writes it again";
    EXPECT_TRUE(buttons[2]->isChecked());
    ViewTestKit::click(buttons[1]);
    EXPECT_EQ(pressed.value, 1);
    EXPECT_FALSE(buttons[2]->isChecked());

    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Right);
    EXPECT_EQ(stop.value, 6);
    EXPECT_EQ(stop.writes, 1);

    paramsEditor->temperatureSlider()->setFocus();
    QTest::keyClick(paramsEditor->temperatureSlider(), Qt::Key_End);
    EXPECT_EQ(params.writes, 1);
    EXPECT_DOUBLE_EQ(params.value.temperature, paramsEditor->temperatureSlider()->maximumValue());
    expectShown("after the user's edits");
}

TEST(ControlBindingIntegers, ReadInTheLocalesDigitsWithinRange) {
    const ControlBinding::IntegerFormat german{QLocale(QLocale::German), 10000};
    const struct {
        const char* typed;
        std::optional<qint64> read;
    } cases[] = {
        {"2.048", 2048},
        {" 8192 ", 8192},
        {"-5", -5},
        {"10000", 10000},
        {"10001", {}},
        {"8,5", {}},
        {"", {}},
        {"abc", {}},
        {"2048", 2048},
        {"1e3", {}},
        {"99999999999999999999", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(german.read(QString::fromUtf8(c.typed)), c.read) << c.typed;
    EXPECT_EQ(german.text(2048), QStringLiteral("2.048"));
}
