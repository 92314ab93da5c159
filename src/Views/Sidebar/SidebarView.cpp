/*
 * Lays out the sidebar's column and carries the user's actions from its list to the app model and
 * the window's commands. The app model owns the selected conversation and the route; the list's
 * highlight is a copy that syncSelection rewrites after each change, while selectionWritten
 * carries a user's pick the other way. A rename lives in m_renamingID and m_renameText rather than
 * in its field, because rebuilding the rows destroys the field. Menu actions, exports and deletes
 * keep a conversation's id and look it up again when they run.
 */
#include "Views/Sidebar/SidebarView.h"

#include "DesignSystem/Icons.h"
#include "DesignSystem/OrvikTheme.h"
#include "Hub/DownloadManager.h"
#include "ViewModels/AppModel.h"
#include "Views/Shared/AppNotifications.h"
#include "Views/Shared/ConfirmDialog.h"
#include "Views/Shared/OrvikGlyph.h"
#include "Views/Shared/SaveDialog.h"
#include "Views/Shared/SearchField.h"
#include "Views/Sidebar/LoadedModelChip.h"
#include "Views/Sidebar/SidebarModel.h"
#include "Views/Sidebar/SidebarRowDelegate.h"
#include "Views/Sidebar/SidebarRules.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

constexpr int kWordmarkTop = 12;
constexpr int kWordmarkHeight = 22;
constexpr int kGlyphSize = 18;
constexpr int kSideInset = 16;
constexpr int kSearchInset = 12;

// Lets the widget's parent show through where the style would fill with the base colour. Only this
// role is set, so the rest still follows the window's appearance.
void clearBase(QWidget* widget) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Base, Qt::transparent);
    widget->setPalette(palette);
}

// The footer: a hairline along its top edge.
class Footer : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRectF(0, 0, width(), OrvikTheme::Spacing::hairline * 2),
                         OrvikTheme::border.resolve(this));
    }
};

} // namespace

SidebarView::SidebarView(AppModel* app, Commands commands, QWidget* parent)
    : QWidget(parent), m_app(app), m_commands(commands) {
    setObjectName(QStringLiteral("SidebarView"));
    // The default asks for window() when an export runs, not now, since the sidebar may not be
    // inside its final window while it is being constructed.
    m_saveLocation = [this](const QString& suggestedName, const QString& nameFilter) {
        return SaveDialog::chooseSaveLocation(window(), suggestedName, nameFilter);
    };

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The wordmark is painted: keep its room.
    layout->addSpacing(kWordmarkTop + kWordmarkHeight);

    auto* searchRow = new QWidget(this);
    auto* searchRowLayout = new QHBoxLayout(searchRow);
    searchRowLayout->setContentsMargins(kSearchInset, kSearchInset, kSearchInset, 0);
    auto* box = new SearchField(QStringLiteral("Search chats"), SearchField::Fill::tinted, searchRow);
    m_searchField = box->field();
    m_searchField->setObjectName(QStringLiteral("SearchField"));
    searchRowLayout->addWidget(box);
    layout->addWidget(searchRow);
    layout->addSpacing(8);

    m_model = new SidebarModel(app, this);
    m_delegate = new SidebarRowDelegate(app->downloads(), this);
    m_list = new QListView(this);
    m_list->setObjectName(QStringLiteral("SidebarList"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setModel(m_model);
    m_list->setItemDelegate(m_delegate);
    // Clicks and keys must not open an editor by themselves: the rename field is opened as a
    // persistent editor by reopenRenameField.
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Without tracking, the view would hear of mouse moves only while a button is held.
    m_list->setMouseTracking(true);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    m_list->viewport()->setAttribute(Qt::WA_Hover);
    // The sidebar's own fill shows through the list.
    clearBase(m_list);
    // The viewport is a widget of its own, laid over the list's frame, so clearing the list's
    // palette alone does not settle what the viewport fills.
    clearBase(m_list->viewport());
    m_list->viewport()->setAutoFillBackground(false);
    layout->addWidget(m_list, 1);

    auto* footer = new Footer(this);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(kSideInset, 12, kSideInset, 12);
    footerLayout->setSpacing(8);
    m_settingsButton = new QToolButton(footer);
    m_settingsButton->setObjectName(QStringLiteral("SettingsButton"));
    m_settingsButton->setAutoRaise(true);
    m_settingsButton->setIconSize(QSize(15, 15));
    m_settingsButton->setToolTip(QStringLiteral("Settings (%1)")
                                     .arg(commands.settings->shortcut().toString(QKeySequence::NativeText)));
    connect(m_settingsButton, &QToolButton::clicked, commands.settings, &QAction::trigger);
    // Disabled with its command while the settings window cannot be made.
    m_settingsButton->setEnabled(commands.settings->isEnabled());
    connect(commands.settings, &QAction::enabledChanged, m_settingsButton, &QWidget::setEnabled);
    footerLayout->addWidget(m_settingsButton);
    footerLayout->addStretch(1);
    m_chip = new LoadedModelChip(app, footer);
    footerLayout->addWidget(m_chip);
    layout->addWidget(footer);

    connect(m_searchField, &QLineEdit::textChanged, m_model, &SidebarModel::setQuery);
    connect(m_list, &QListView::clicked, this, &SidebarView::rowClicked);
    // setModel gives the view a new selection model, so this connection has to come after it;
    // another setModel call would leave it attached to the old one.
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &SidebarView::selectionWritten);
    connect(m_list, &QListView::customContextMenuRequested, this, &SidebarView::showContextMenu);
    // This is the last moment at which the field can be asked for its focus: the view drops its
    // editors during the reset. reopenRenameField reads the answer once the rows are back.
    connect(m_model, &QAbstractItemModel::modelAboutToBeReset, this, [this] {
        QLineEdit* field = renameField();
        m_renameHadFocus = field && field->hasFocus();
    });
    // Rows may have moved or gone, so both the highlight and the field are placed anew by id.
    connect(m_model, &SidebarModel::rowsRebuilt, this, [this] {
        syncSelection();
        reopenRenameField();
    });
    connect(m_app, &AppModel::selectedConversationIDChanged, this, &SidebarView::syncSelection);
    connect(m_app, &AppModel::routeChanged, this, &SidebarView::syncSelection);
    // Repaints one row, not the list, as download progress can arrive often. The number 1 relies
    // on the model keeping the Library row second.
    connect(m_app->downloads(), &DownloadManager::tasksChanged, this,
            [this] { m_list->update(m_model->index(1)); });
    connect(&AppNotifications::shared(), &AppNotifications::orvikFocusSearch, this, [this](QWidget* window) {
        if (AppNotifications::reaches(this, window))
            focusSearch();
    });
    // The signals above tell of changes only, so a conversation selected before the sidebar
    // existed is highlighted here.
    syncSelection();
    m_model->prepareSearch();
}

void SidebarView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The column's material: the secondary surface deepened towards the border colour, so the
    // sidebar stands apart from the detail in the light appearance too.
    const QColor surface = OrvikTheme::surfaceSecondary.resolve(this);
    const QColor border = OrvikTheme::border.resolve(this);
    // Each channel is the mean of the two colours: 240 and 200 give 220.
    painter.fillRect(rect(),
                     QColor((surface.red() + border.red()) / 2, (surface.green() + border.green()) / 2,
                            (surface.blue() + border.blue()) / 2));
    // The glyph is centred in the wordmark's height, at 12 + (22 - 18) / 2 = 14 from the top. It
    // ends at 16 + 18 = 34, so the text starts at 42 and stops 16 short of the right edge.
    const QRectF glyph(kSideInset, kWordmarkTop + (kWordmarkHeight - kGlyphSize) / 2.0, kGlyphSize,
                       kGlyphSize);
    OrvikGlyph::paint(painter, glyph, OrvikTheme::accent().resolve(this));
    painter.setFont(OrvikTheme::bodyEmphasis());
    painter.setPen(OrvikTheme::textPrimary.resolve(this));
    painter.drawText(
        QRectF(glyph.right() + 8, kWordmarkTop, width() - glyph.right() - 8 - kSideInset, kWordmarkHeight),
        Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Orvik Local"));
}

// The icon is drawn in a colour already resolved, so it does not follow the palette by itself and
// is made again on each change.
void SidebarView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        m_settingsButton->setIcon(
            Icons::icon(QStringLiteral("gearshape"), OrvikTheme::textSecondary.resolve(this), 15));
}

// The constructor gives the button no icon; it gets its first one here, when the colour can be
// resolved for the appearance it is shown in.
void SidebarView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    m_settingsButton->setIcon(
        Icons::icon(QStringLiteral("gearshape"), OrvikTheme::textSecondary.resolve(this), 15));
}

void SidebarView::focusSearch() {
    m_searchField->setFocus(Qt::ShortcutFocusReason);
}

// Both exports ask this function from now on in place of the save dialog.
void SidebarView::setSaveLocation(ExportService::SaveLocation chooseLocation) {
    m_saveLocation = std::move(chooseLocation);
}

// Sets the highlight from the app model. m_syncing marks the change as the sidebar's own, so
// selectionWritten does not take it for a user's pick and write it back. The row is -1 when
// nothing is selected, when the library is shown or when the search hides the conversation; the
// app's selection stays as it is in each case. Clearing the highlight under the library also means
// that picking the same conversation again counts as a change and leads back to the chat.
void SidebarView::syncSelection() {
    // While the library is shown no conversation is highlighted.
    m_syncing = true;
    const auto selected = m_app->selectedConversationID();
    const int row =
        selected && m_app->route() != AppModel::DetailRoute::library ? m_model->rowOf(*selected) : -1;
    if (row < 0)
        m_list->selectionModel()->clearSelection();
    else
        m_list->selectionModel()->setCurrentIndex(m_model->index(row), QItemSelectionModel::ClearAndSelect);
    m_syncing = false;
}

void SidebarView::selectionWritten() {
    if (m_syncing)
        return;
    const QModelIndexList picked = m_list->selectionModel()->selectedIndexes();
    // The id is copied out before the app model is touched: setting it can run syncSelection while
    // the route is still library, which clears the list's selection.
    const std::optional<QUuid> id =
        picked.isEmpty() ? std::nullopt : m_model->conversationID(picked.first().row());
    if (id) {
        m_app->setSelectedConversationID(*id);
        if (m_app->route() == AppModel::DetailRoute::library)
            m_app->setRoute(AppModel::DetailRoute::chat);
    }
    // An empty selection changes nothing: put the highlight back where the model says.
    syncSelection();
}

// Only the two command rows act on a click. A conversation is opened through selectionWritten
// instead, so that the arrow keys work as the mouse does.
void SidebarView::rowClicked(const QModelIndex& index) {
    if (!index.isValid())
        return;
    switch (m_model->kind(index.row())) {
    case SidebarModel::Kind::newChat:
        m_commands.newChat->trigger();
        break;
    case SidebarModel::Kind::library:
        m_commands.library->trigger();
        break;
    case SidebarModel::Kind::header:
    case SidebarModel::Kind::conversation:
        break;
    }
}

// Looks the field up on each call, as a kept pointer would dangle after the rows are rebuilt. Null
// means no rename is under way, its row is hidden, or its editor is not open.
QLineEdit* SidebarView::renameField() const {
    if (!m_renamingID)
        return nullptr;
    const int row = m_model->rowOf(*m_renamingID);
    if (row < 0)
        return nullptr;
    return qobject_cast<QLineEdit*>(m_list->indexWidget(m_model->index(row)));
}

// commitRename takes the text from here and not from the field, so each edit has to be passed on
// for it to count.
void SidebarView::setRenameText(const QString& text) {
    m_renameText = text;
}

void SidebarView::beginRename(const QUuid& id) {
    const std::optional<Conversation> conversation = m_app->conversation(id);
    if (!conversation)
        return;
    // One field at a time: another row's field closes with its text lost.
    if (m_renamingID) {
        const int old = m_model->rowOf(*m_renamingID);
        // Cleared before the editor closes, so a commitRename set off by the closing field finds
        // no rename and writes nothing. Renaming the same conversation again also passes through
        // here and starts over from its stored title.
        m_renamingID.reset();
        if (old >= 0) {
            m_list->closePersistentEditor(m_model->index(old));
            m_list->update(m_model->index(old));
        }
    }
    m_renameText = conversation->title;
    m_renamingID = id;
    // The field takes the keyboard at once, its title selected, so what is typed replaces it and
    // never reaches the message box.
    reopenRenameField();
    if (QLineEdit* field = renameField()) {
        field->setFocus(Qt::OtherFocusReason);
        field->selectAll();
    }
}

// Can be called repeatedly: an open editor is left alone. If the row is hidden, m_renameHadFocus
// stays set, but the next reset finds no field and clears it, so a field that returns later does
// not take the keyboard from the search.
void SidebarView::reopenRenameField() {
    if (!m_renamingID)
        return;
    const int row = m_model->rowOf(*m_renamingID);
    if (row < 0)
        return; // hidden by the search: it comes back with its text when the row does
    const QModelIndex index = m_model->index(row);
    if (!m_list->isPersistentEditorOpen(index))
        m_list->openPersistentEditor(index);
    if (m_renameHadFocus) {
        if (QLineEdit* field = renameField())
            field->setFocus(Qt::OtherFocusReason);
        m_renameHadFocus = false;
    }
}

void SidebarView::commitRename() {
    if (!m_renamingID)
        return;
    // Id and text are copied and the state cleared before the editor closes, so a second call made
    // while it closes returns at once and the title is written one time.
    const QUuid id = *m_renamingID;
    const QString typed = m_renameText;
    const int row = m_model->rowOf(id);
    m_renamingID.reset();
    m_renameText.clear();
    if (row >= 0)
        m_list->closePersistentEditor(m_model->index(row));
    // The current stored conversation, not the one the list was built from: a reply stored since
    // must survive. Written even when the title is unchanged; the date stays.
    m_app->modify(
        id, [&](Conversation& c) { c.title = SidebarRules::renamedTitle(c.title, typed); }, false);
    // The row is looked up again because the change may have rebuilt the list, and the new title
    // may no longer match the search.
    if (const int shown = m_model->rowOf(id); shown >= 0)
        m_list->update(m_model->index(shown));
}

// Exports the conversation as stored at this moment; one deleted since the menu opened is skipped.
void SidebarView::exportMarkdown(const QUuid& id) {
    if (const auto conversation = m_app->conversation(id))
        ExportService::exportMarkdown(*conversation, m_saveLocation);
}

void SidebarView::exportPDF(const QUuid& id) {
    if (const auto conversation = m_app->conversation(id))
        ExportService::exportPDF(*conversation, m_saveLocation);
}

QMessageBox* SidebarView::deleteDialog() const {
    return m_deleteDialog;
}

void SidebarView::askDelete(const QUuid& id) {
    const std::optional<Conversation> conversation = m_app->conversation(id);
    if (!conversation)
        return;
    // One question at a time: asking about a second conversation closes the first box, so two open
    // boxes cannot be confused.
    if (m_deleteDialog)
        m_deleteDialog->close();
    // The box is the sidebar's child, so it never outlives what it calls.
    m_deleteDialog = ConfirmDialog::askDestructive(this, SidebarRules::deleteQuestion(conversation->title),
                                                   QStringLiteral("Delete"),
                                                   [this, id] { m_app->deleteConversation(id); });
}

// The menu belongs to parent and is never null; it is empty when the conversation no longer
// exists. The actions capture the id by value, so they still reach the right conversation if the
// list is rebuilt while the menu is open.
QMenu* SidebarView::makeContextMenu(const QUuid& id, QWidget* parent) {
    const std::optional<Conversation> conversation = m_app->conversation(id);
    auto* menu = new QMenu(parent);
    if (!conversation)
        return menu;
    menu->addAction(conversation->pinned ? QStringLiteral("Unpin") : QStringLiteral("Pin"), this,
                    [this, id] { m_app->togglePin(id); });
    menu->addAction(QStringLiteral("Rename"), this, [this, id] { beginRename(id); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Export as Markdown\u2026"), this, [this, id] { exportMarkdown(id); });
    menu->addAction(QStringLiteral("Export as PDF\u2026"), this, [this, id] { exportPDF(id); });
    menu->addSeparator();
    menu->addAction(QStringLiteral("Delete"), this, [this, id] { askDelete(id); });
    return menu;
}

void SidebarView::showContextMenu(const QPoint& position) {
    const QModelIndex index = m_list->indexAt(position);
    // Headers and command rows have no conversation id and so get no menu.
    const std::optional<QUuid> id = index.isValid() ? m_model->conversationID(index.row()) : std::nullopt;
    if (!id)
        return;
    QMenu* menu = makeContextMenu(*id, this);
    // popup returns at once, so the menu has to delete itself when it closes; otherwise each
    // right-click would leave one more child on the sidebar.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(m_list->viewport()->mapToGlobal(position));
}
