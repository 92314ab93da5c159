#pragma once

// What the library's tests share: the application model, model store and engine over scripted
// models installed in the application folder, and the library view in a window.

#include "Services/AppDirectory.h"
#include "ViewModels/AppModel.h"
#include "Views/Library/InstalledModelRow.h"
#include "Views/Library/InstalledModelsView.h"
#include "Views/Library/LibraryView.h"
#include "support/AsyncTestSupport.h"
#include "support/InMemoryCredentialStore.h"
#include "support/ModelFixtures.h"
#include "support/ViewTestKit.h"

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <orvik/scripted_model.h>

class LibraryFixture : public ::testing::Test {
protected:
    static inline const QString kA = QStringLiteral("owner/Alpha-1B");
    static inline const QString kB = QStringLiteral("owner/Beta-7B");
    static inline const std::string kGatedLoad = R"({"load": {"wait": "load"}})";

    // Whether a widget handed to deleteLater() has gone, once the deferred deletions have run.
    template <typename T> static bool gone(const QPointer<T>& widget) {
        return TestSupport::spinUntil([&] {
            // Only this widget's own deletion: running other deferred deletions here could pull a
            // network reply from under the download manager.
            if (widget)
                QCoreApplication::sendPostedEvents(widget.data(), QEvent::DeferredDelete);
            return widget.isNull();
        });
    }

    void SetUp() override {
        QDir(AppDirectory::path()).removeRecursively();
        QDir().mkpath(AppDirectory::path());
    }
    void TearDown() override {
        orvik::scripted::openGate("load");
        window.reset();
        if (app) {
            TestSupport::runTask(app->unloadModel());
            TestSupport::runTask(app->downloads()->settled());
        }
        app.reset();
        orvik::scripted::closeAllGates();
        QDir(AppDirectory::path()).removeRecursively();
    }

    QString modelsRoot() const { return AppDirectory::path() + QStringLiteral("/Models"); }
    QString folder(const QString& repoID) const { return modelsRoot() + "/" + repoID; }
    void install(const QString& repoID, const std::string& script = "{}") {
        TestSupport::makeScriptedModelFolder(modelsRoot(), repoID, script);
    }
    void start() {
        AppModel::Environment env;
        env.credentials = std::make_shared<InMemoryCredentialStore>();
        env.hubBaseUrl = QUrl(QStringLiteral("http://127.0.0.1:9"));
        app = std::make_unique<AppModel>(env);
        app->setRoute(AppModel::DetailRoute::library);
    }
    LibraryView* show(InstalledRowServices services = {}) {
        window = std::make_unique<QWidget>();
        window->resize(900, 600);
        auto* view = new LibraryView(app.get(), window.get());
        if (services.memory || services.paramsEditor || services.reveal)
            view->setRowServices(services);
        view->setGeometry(0, 0, 900, 600);
        EXPECT_TRUE(ViewTestKit::showAndWait(window.get()));
        return view;
    }
    static QStringList rowIDs(InstalledModelsView* list) {
        QStringList ids;
        for (InstalledModelRow* r : list->rows())
            ids << r->model().repoID;
        return ids;
    }
    void awaitState(const std::function<bool(const EngineState&)>& test) {
        ASSERT_TRUE(TestSupport::spinUntil([&] { return test(app->engineState()); }));
    }
    // Confirms the deletion of a row's model through its menu and the dialog's destructive button.
    static void deleteThroughDialog(InstalledModelsView* list, const QString& repoID) {
        InstalledModelRow* row = list->row(repoID);
        ASSERT_NE(row, nullptr);
        row->findChild<QAction*>(QStringLiteral("deleteAction"))->trigger();
        ASSERT_NE(list->deleteDialog(), nullptr);
        ASSERT_TRUE(list->deleteDialog()->isVisible());
        QTest::mouseClick(list->confirmDeleteButton(), Qt::LeftButton);
    }

    std::unique_ptr<AppModel> app;
    std::unique_ptr<QWidget> window;
};
