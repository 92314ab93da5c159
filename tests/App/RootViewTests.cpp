#include "App/Shell/AppCommands.h"
#include "App/Shell/RootView.h"
#include "Views/Chat/ChatView.h"
#include "Views/Library/LibraryView.h"
#include "Views/Sidebar/SidebarView.h"
#include "Views/ViewsFixture.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QSplitter>
#include <QTest>
#include <gtest/gtest.h>

namespace {

class RootViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = ViewsFixture::makeApp();
        commands = std::make_unique<AppCommands>(app.get());
        root = std::make_unique<RootView>(app.get(), commands.get());
        root->resize(1240, 800);
        root->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(root.get()));
    }

    static QString informativeText(QMessageBox* box) { return box->informativeText(); }

    std::unique_ptr<AppModel> app;
    std::unique_ptr<AppCommands> commands;
    std::unique_ptr<RootView> root;
};

} // namespace

TEST_F(RootViewTest, AlertShowsTheLaterFailureAndOKClearsIt) {
    QMessageBox* alert = root->alert();
    EXPECT_FALSE(alert->isVisible());

    app->setLastError(QStringLiteral("first failure"));
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(alert->text(), QStringLiteral("Something went wrong"));
    EXPECT_EQ(informativeText(alert), QStringLiteral("first failure"));
    ASSERT_EQ(alert->buttons().size(), 1);
    EXPECT_EQ(alert->buttons().first()->text().remove(QLatin1Char('&')), QStringLiteral("OK"));

    app->setLastError(QStringLiteral("second failure"));
    EXPECT_EQ(root->findChildren<QMessageBox*>().size(), 1) << "one alert, not a queue";
    EXPECT_EQ(informativeText(alert), QStringLiteral("second failure"));

    QTest::mouseClick(alert->buttons().first(), Qt::LeftButton);
    EXPECT_EQ(app->lastError(), std::nullopt);
    EXPECT_FALSE(alert->isVisible());

    // Dismissed some other way (Escape), the failure is cleared too, and the next one shows again.
    app->setLastError(QStringLiteral("third"));
    ASSERT_TRUE(alert->isVisible());
    alert->reject();
    EXPECT_EQ(app->lastError(), std::nullopt);
    app->setLastError(QStringLiteral("third"));
    EXPECT_TRUE(alert->isVisible());
}

TEST_F(RootViewTest, AlertShowsMarkupAsPlainText) {
    app->setLastError(QStringLiteral("<b>model</b> <img src=x> is not downloaded."));
    const QList<QLabel*> labels = root->alert()->findChildren<QLabel*>();
    bool found = false;
    for (QLabel* label : labels) {
        if (label->text() == QStringLiteral("<b>model</b> <img src=x> is not downloaded.")) {
            found = true;
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(RootViewTest, RouteChangesRemakeTheDetailAndKeepTheSidebar) {
    SidebarView* sidebar = root->sidebar();
    sidebar->searchField()->setText(QStringLiteral("query"));
    QPointer<QWidget> chat = root->detail();
    ASSERT_TRUE(chat);
    EXPECT_NE(qobject_cast<ChatView*>(chat), nullptr);

    app->setRoute(AppModel::DetailRoute::library);
    EXPECT_NE(qobject_cast<LibraryView*>(root->detail()), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(chat.isNull()) << "the old detail is deleted";

    QPointer<QWidget> library = root->detail();
    app->setRoute(AppModel::DetailRoute::chat);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(library.isNull());
    EXPECT_NE(qobject_cast<ChatView*>(root->detail()), nullptr);
    EXPECT_EQ(root->sidebar(), sidebar);
    EXPECT_EQ(sidebar->searchField()->text(), QStringLiteral("query"));
}

TEST_F(RootViewTest, ADetailMayChangeTheRouteFromItsOwnSignal) {
    root->setDetailFactory([](AppModel::DetailRoute route, AppModel* model, QWidget* parent) -> QWidget* {
        auto* back = new QPushButton(parent);
        back->setObjectName(route == AppModel::DetailRoute::library ? QStringLiteral("Back")
                                                                    : QStringLiteral("Chat"));
        QObject::connect(back, &QPushButton::clicked, model, [model] {
            model->setRoute(model->route() == AppModel::DetailRoute::library
                                ? AppModel::DetailRoute::chat
                                : AppModel::DetailRoute::library);
        });
        return back;
    });
    app->setRoute(AppModel::DetailRoute::library);
    auto* back = qobject_cast<QPushButton*>(root->detail());
    ASSERT_NE(back, nullptr);
    QTest::mouseClick(back, Qt::LeftButton);
    EXPECT_EQ(app->route(), AppModel::DetailRoute::chat);
    EXPECT_EQ(root->detail()->objectName(), QStringLiteral("Chat"));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(RootViewTest, SidebarOpensAt260AndStaysWithin260To320) {
    QSplitter* splitter = root->splitter();
    EXPECT_EQ(splitter->sizes().first(), RootView::sidebarIdealWidth);
    struct Case {
        int dragTo;
        int expected;
    };
    // Dragged by its handle, as the user would.
    QWidget* handle = splitter->handle(1);
    for (const Case c : {Case{400, 320}, Case{100, 260}, Case{300, 300}}) {
        const QPoint grab(handle->width() / 2, handle->height() / 2);
        QTest::mousePress(handle, Qt::LeftButton, {}, grab);
        QMouseEvent move(
            QEvent::MouseMove, QPointF(handle->mapFromGlobal(splitter->mapToGlobal(QPoint(c.dragTo, 10)))),
            splitter->mapToGlobal(QPoint(c.dragTo, 10)), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(handle, &move);
        QTest::mouseRelease(handle, Qt::LeftButton, {},
                            handle->mapFromGlobal(splitter->mapToGlobal(QPoint(c.dragTo, 10))));
        EXPECT_NEAR(splitter->sizes().first(), c.expected, 2) << c.dragTo; // where the handle was held
    }
}
