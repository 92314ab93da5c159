// The default-parameters popover of an installed row, over the real model store.
#include "Views/Library/DefaultParamsPopover.h"
#include "Views/Library/InstalledModelRow.h"
#include "Views/Library/InstalledModelsView.h"
#include "Views/Library/LibraryFixture.h"
#include "Views/Shared/DoubleSlider.h"
#include "Views/Shared/ParamsEditor.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/PressableButton.h"
#include "Views/Shared/StyledButton.h"
#include "support/ViewTestKit.h"

#include <QMenu>
#include <QPointer>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class DefaultParamsPopoverTest : public LibraryFixture {};

} // namespace

// A plain widget stands in for the parameter editor, and the test writes through the binding the
// popover hands over, as an editor would.
TEST_F(DefaultParamsPopoverTest, DefaultParametersPopoverWritesEachStepAndSurvivesTheStoreChanges) {
    install(kA);
    start();
    // QPointer turns null when the widget is destroyed, so the later check on it shows that the
    // editor outlived the store's changes.
    QPointer<QWidget> madeEditor;
    const Bindable<GenerationParams>* seen = nullptr;
    InstalledRowServices services;
    services.paramsEditor = [&](QWidget* parent, const Bindable<GenerationParams>& binding) {
        seen = &binding;
        madeEditor = new QWidget(parent);
        return madeEditor.data();
    };
    InstalledModelsView* list = show(services)->installedView();
    InstalledModelRow* row = list->row(kA);
    // The action is taken by position, so this depends on the menu listing the default parameters
    // first.
    row->menu()->actions()[0]->trigger();
    QPointer<DefaultParamsPopover> popover = row->paramsPopover();
    ASSERT_TRUE(popover);
    EXPECT_TRUE(popover->isVisible());
    // It opens at the button its menu came from, just above or below it.
    const QRect anchor(row->menuButton()->mapToGlobal(QPoint()), row->menuButton()->size());
    const QRect placed = popover->frameGeometry();
    // Measured from the nearer edge. With a button spanning 100 to 119, a popover starting at 124
    // gives 5; one spanning 110 to 300 covers the button and gives 100 - 300 = -200, which fails
    // the first check.
    const int gap =
        placed.top() >= anchor.bottom() ? placed.top() - anchor.bottom() : anchor.top() - placed.bottom();
    EXPECT_GE(gap, 0) << "not over the button";
    EXPECT_LE(gap, 16) << "next to the button, not mid-list";
    EXPECT_EQ(popover->findChild<PlainLabel*>(QStringLiteral("paramsTitle"))->text(),
              QStringLiteral("Default parameters for Alpha-1B"));
    // Compares addresses: the editor was given the popover's own binding by reference, so the
    // pointer is good only while the popover lives.
    ASSERT_EQ(seen, &popover->binding());
    // The record's own default, not the settings' defaults.
    GenerationParams appDefaults;
    appDefaults.temperature = 1.3f;
    app->settings()->defaultParams.setValue(appDefaults);
    EXPECT_EQ(seen->read(), GenerationParams());

    // "Reset" on a model without defaults changes nothing.
    int changes = 0;
    QObject observer;
    seen->observe(&observer, [&] { ++changes; });
    ViewTestKit::click(popover->resetButton());
    EXPECT_EQ(seen->read(), GenerationParams());
    // The count must still be 0 here, because the three writes below are expected to bring it to
    // exactly 3.
    EXPECT_EQ(changes, 0);

    // Three steps of a slider: each is stored at once; row, popover and editor stay the same.
    for (float t : {0.8f, 0.9f, 1.0f}) {
        GenerationParams p = seen->read();
        p.temperature = t;
        seen->write(p);
        EXPECT_EQ(app->store()->model(kA)->defaultParams->temperature, t);
        EXPECT_EQ(seen->read().temperature, t);
    }
    EXPECT_EQ(changes, 3);
    // The same pointer means the list kept its row when the store changed; a new row would not be
    // the one whose popover is open.
    EXPECT_EQ(list->row(kA), row);
    EXPECT_TRUE(popover && popover->isVisible());
    EXPECT_TRUE(madeEditor);

    ViewTestKit::click(popover->resetButton());
    // Reset removes the stored value instead of storing the built-in one, and reading then falls
    // back to GenerationParams().
    EXPECT_EQ(app->store()->model(kA)->defaultParams, std::nullopt);
    EXPECT_EQ(seen->read(), GenerationParams());
}

TEST_F(DefaultParamsPopoverTest, TheParameterEditorInThePopoverStoresEverySliderStepForTheModel) {
    install(kA);
    start();
    InstalledModelRow* row = show()->installedView()->row(kA);
    row->openDefaultParams();
    auto* editor = qobject_cast<ParamsEditor*>(row->paramsPopover()->editor());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->params(), GenerationParams()) << "the built-in default, shown without storing";
    EXPECT_EQ(app->store()->model(kA)->defaultParams, std::nullopt);

    DoubleSlider* slider = editor->temperatureSlider();
    slider->setFocus();
    // Starts from the value the untouched slider shows, so the first key press too must store
    // something larger.
    double last = slider->doubleValue();
    for (int step = 0; step < 3; ++step) {
        QTest::keyClick(slider, Qt::Key_Right);
        // Stops the test when nothing was stored, because the next line reads through the
        // optional.
        ASSERT_TRUE(app->store()->model(kA)->defaultParams.has_value());
        const float stored = app->store()->model(kA)->defaultParams->temperature;
        EXPECT_GT(double(stored), last) << step;
        last = double(stored);
        EXPECT_EQ(editor->params().temperature, stored);
    }
    EXPECT_EQ(row->paramsPopover()->editor(), editor) << "the editor lives through the writes";

    ViewTestKit::click(row->paramsPopover()->resetButton());
    EXPECT_EQ(app->store()->model(kA)->defaultParams, std::nullopt);
    // The open editor has to follow the reset, not just the store.
    EXPECT_EQ(editor->params(), GenerationParams());
}
