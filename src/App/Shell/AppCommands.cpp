/*
 * Builds the application's menu actions once and wires each to its effect: a call on the app
 * model, a signal that carries the target window, a slot on the focused widget, or an opener
 * registered later. Menu bars then share these same action objects. An event filter on the whole
 * application keeps text fields from taking the keys of the application's own commands. The
 * constructor must create the actions before it builds that filter, because the filter's key list
 * is read from their shortcuts.
 */
#include "App/Shell/AppCommands.h"

#include "Concurrency/Async.h"
#include "ViewModels/AppModel.h"
#include "Views/Shared/AppNotifications.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QWidget>

namespace {

// Keeps text fields from claiming the application's command keys: a field that accepts the
// shortcut-override event gets the key for its own editing and the command never runs.
class CommandKeyGuard : public QObject {
public:
    CommandKeyGuard(QList<QKeySequence> keys, QObject* parent) : QObject(parent), m_keys(std::move(keys)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        // Qt sends this event to the focused widget before it tries shortcuts; other events pass
        // through untouched.
        if (event->type() != QEvent::ShortcutOverride)
            return QObject::eventFilter(watched, event);
        auto* key = static_cast<QKeyEvent*>(event);
        // The chord includes its modifiers and must match exactly: Ctrl+K equals the Model
        // Switcher key and is held back, while Ctrl+Shift+K equals none and reaches the field.
        const QKeySequence pressed(key->keyCombination());
        for (const auto& k : m_keys) {
            if (k == pressed) {
                // Both steps are needed: returning true keeps the field from seeing the event and
                // accepting it, and the ignored state tells Qt that nobody claimed the key, so the
                // shortcut runs.
                key->ignore();
                return true;
            }
        }
        return false;
    }

private:
    QList<QKeySequence> m_keys;
};

// Runs an editing slot ("copy()", "paste()", …) on the focused widget, when it has one: a line
// edit, a text editor, or a Markdown text view with a selection.
void editFocused(const char* slot) {
    QWidget* w = QApplication::focusWidget();
    if (!w)
        return;
    // The lookup is by signature and includes inherited methods, so the string needs its
    // parentheses. It gives -1 for a widget without such a method, and the command then does
    // nothing.
    const int index = w->metaObject()->indexOfMethod(slot);
    if (index >= 0)
        w->metaObject()->method(index).invoke(w);
}

} // namespace

AppCommands::AppCommands(AppModel* app, QObject* parent) : QObject(parent), m_app(app) {
    m_newChat = make(QStringLiteral("New Chat"), QKeySequence(Qt::CTRL | Qt::Key_N));
    m_exportConversation =
        make(QStringLiteral("Export Conversation\u2026"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_E));
    m_closeWindow = make(QStringLiteral("Close Window"), QKeySequence(QKeySequence::Close));
    m_quit = make(QStringLiteral("Quit Orvik Local"), QKeySequence(Qt::CTRL | Qt::Key_Q));
    // On macOS the role moves the action into the application menu.
    m_quit->setMenuRole(QAction::QuitRole);

    m_undo = make(QStringLiteral("Undo"), QKeySequence(QKeySequence::Undo));
    m_redo = make(QStringLiteral("Redo"), QKeySequence(QKeySequence::Redo));
    m_cut = make(QStringLiteral("Cut"), QKeySequence(QKeySequence::Cut));
    m_copy = make(QStringLiteral("Copy"), QKeySequence(QKeySequence::Copy));
    m_paste = make(QStringLiteral("Paste"), QKeySequence(QKeySequence::Paste));
    m_selectAll = make(QStringLiteral("Select All"), QKeySequence(QKeySequence::SelectAll));
    m_searchChats = make(QStringLiteral("Search Chats"), QKeySequence(Qt::CTRL | Qt::Key_F));
    // The standard preferences key has no binding on Linux: set it.
    m_settings = make(QStringLiteral("Settings\u2026"), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    m_settings->setMenuRole(QAction::PreferencesRole);

    m_modelSwitcher = make(QStringLiteral("Model Switcher\u2026"), QKeySequence(Qt::CTRL | Qt::Key_K));
    m_library = make(QStringLiteral("Library"), QKeySequence(Qt::CTRL | Qt::Key_L));
    // An empty sequence leaves the command without a shortcut, reachable only through its action.
    m_compareModels = make(QStringLiteral("Compare Models\u2026"), {});
    m_quickChat = make(QStringLiteral("Quick Chat"), QKeySequence(Qt::ALT | Qt::Key_Space));
    m_unloadModel = make(QStringLiteral("Unload Model"), {});

    connect(m_newChat, &QAction::triggered, this, [this] { m_app->newConversation(); });
    connect(m_exportConversation, &QAction::triggered, this,
            [] { Q_EMIT AppNotifications::shared().orvikExportConversation(targetWindow()); });
    connect(m_closeWindow, &QAction::triggered, this, [] {
        if (QWidget* w = QApplication::activeWindow())
            w->close();
    });
    connect(m_quit, &QAction::triggered, this, [] { QCoreApplication::quit(); });
    connect(m_undo, &QAction::triggered, this, [] { editFocused("undo()"); });
    connect(m_redo, &QAction::triggered, this, [] { editFocused("redo()"); });
    connect(m_cut, &QAction::triggered, this, [] { editFocused("cut()"); });
    connect(m_copy, &QAction::triggered, this, [] { editFocused("copy()"); });
    connect(m_paste, &QAction::triggered, this, [] { editFocused("paste()"); });
    connect(m_selectAll, &QAction::triggered, this, [] { editFocused("selectAll()"); });
    connect(m_searchChats, &QAction::triggered, this,
            [] { Q_EMIT AppNotifications::shared().orvikFocusSearch(targetWindow()); });
    connect(m_modelSwitcher, &QAction::triggered, this,
            [] { Q_EMIT AppNotifications::shared().orvikOpenModelSwitcher(targetWindow()); });
    connect(m_library, &QAction::triggered, this,
            [this] { m_app->setRoute(AppModel::DetailRoute::library); });
    // These three have nothing to open yet, so they start disabled. The opener is looked up at
    // each trigger, which lets setOpener add, replace or remove it at any time after this.
    for (QAction* command : {m_settings, m_compareModels, m_quickChat}) {
        command->setEnabled(false);
        connect(command, &QAction::triggered, this, [this, command] {
            // The opener is copied out of the hash, so it stays alive while it runs even if it
            // replaces or removes its own entry.
            if (const auto open = m_openers.value(command))
                open();
        });
    }
    connect(m_unloadModel, &QAction::triggered, this, [this] {
        // The guarded pointer turns null when the model is destroyed, and the coroutine then skips
        // the unload.
        QPointer<AppModel> app(m_app);
        spawnDetached(m_app, [app]() -> QCoro::Task<> {
            if (app)
                co_await app->unloadModel();
        });
    });
    connect(m_app, &AppModel::engineStateChanged, this, &AppCommands::updateUnloadEnabled);
    // The signal reports only later changes, so the initial state is applied here.
    updateUnloadEnabled();

    // The guard keeps a copy of the keys as they are now; a shortcut changed later would not reach
    // it.
    m_keyGuard = new CommandKeyGuard(commandKeys(), this);
    qApp->installEventFilter(m_keyGuard);
}

AppCommands::~AppCommands() {
    // The application object may already be gone at shutdown, and qApp is null then. The guard
    // itself is a child of this object and is deleted with it.
    if (qApp)
        qApp->removeEventFilter(m_keyGuard);
}

QAction* AppCommands::make(const QString& text, const QKeySequence& keys) {
    auto* action = new QAction(text, this);
    // Compare Models and Unload Model pass an empty sequence.
    if (!keys.isEmpty())
        action->setShortcut(keys);
    // The commands reach every window of the application, as a menu bar shared by all would.
    action->setShortcutContext(Qt::ApplicationShortcut);
    return action;
}

void AppCommands::setOpener(QAction* command, std::function<void()> open) {
    // The test has to come before the move below, which leaves `open` unspecified. Only Settings,
    // Compare Models and Quick Chat are wired to the hash; an opener set for another command would
    // never be called.
    command->setEnabled(bool(open));
    if (open)
        m_openers.insert(command, std::move(open));
    else
        m_openers.remove(command);
}

// The popup is asked first; one without a parent falls through to the active window.
QWidget* AppCommands::targetWindow() {
    if (QWidget* popup = QApplication::activePopupWidget()) {
        // A menu of the menu bar: the window it drops from.
        if (QWidget* owner = popup->parentWidget())
            return owner->window();
    }
    return QApplication::activeWindow();
}

void AppCommands::updateUnloadEnabled() {
    m_unloadModel->setEnabled(!m_app->engineState().isUnloaded());
}

// Listed by hand in menu order, so a new command has to be added here as well as in populate.
QList<QAction*> AppCommands::all() const {
    return {m_newChat,       m_exportConversation,
            m_closeWindow,   m_quit,
            m_undo,          m_redo,
            m_cut,           m_copy,
            m_paste,         m_selectAll,
            m_searchChats,   m_settings,
            m_modelSwitcher, m_library,
            m_compareModels, m_quickChat,
            m_unloadModel};
}

// The editing keys are left out, so a focused text field still handles Copy or Undo itself. A new
// command whose key a field might claim belongs in this list.
QList<QKeySequence> AppCommands::commandKeys() const {
    QList<QKeySequence> keys;
    for (QAction* a : {m_newChat, m_exportConversation, m_quit, m_searchChats, m_settings, m_modelSwitcher,
                       m_library, m_quickChat})
        keys.append(a->shortcut());
    return keys;
}

// Each call adds three new menus, so call it once per menu bar. The menus only refer to the
// actions, which stay owned by this object; enabling or disabling one therefore shows in every
// window.
void AppCommands::populate(QMenuBar* menuBar) const {
    QMenu* file = menuBar->addMenu(QStringLiteral("File"));
    file->addAction(m_newChat);
    file->addSeparator();
    file->addAction(m_exportConversation);
    file->addSeparator();
    file->addAction(m_closeWindow);
    file->addAction(m_quit);

    QMenu* edit = menuBar->addMenu(QStringLiteral("Edit"));
    edit->addAction(m_undo);
    edit->addAction(m_redo);
    edit->addSeparator();
    edit->addAction(m_cut);
    edit->addAction(m_copy);
    edit->addAction(m_paste);
    edit->addAction(m_selectAll);
    edit->addSeparator();
    edit->addAction(m_searchChats);
    edit->addSeparator();
    edit->addAction(m_settings);

    QMenu* model = menuBar->addMenu(QStringLiteral("Model"));
    model->addAction(m_modelSwitcher);
    model->addAction(m_library);
    model->addSeparator();
    model->addAction(m_compareModels);
    model->addAction(m_quickChat);
    model->addSeparator();
    model->addAction(m_unloadModel);
}
