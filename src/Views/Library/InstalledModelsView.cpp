#include "Views/Library/InstalledModelsView.h"

#include "Concurrency/Async.h"
#include "DesignSystem/Icons.h"
#include "DesignSystem/OrvikTheme.h"
#include "ViewModels/AppModel.h"
#include "Views/Library/LibraryColumn.h"
#include "Views/Library/LibraryRules.h"
#include "Views/Shared/PlainLabel.h"

#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>
#include <utility>

namespace {

constexpr int kInset = 20;

// The empty state's symbol, drawn in the tertiary text colour at 36 px, light.
class EmptySymbol : public QWidget {
public:
    explicit EmptySymbol(QWidget* parent) : QWidget(parent) { setFixedSize(40, 40); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        Icons::paint(p, QRectF(2, 2, 36, 36), QStringLiteral("square.stack.3d.up.slash"),
                     OrvikTheme::textTertiary.resolve(this), 1.25);
    }
};

} // namespace

InstalledModelsView::InstalledModelsView(AppModel* app, InstalledRowServices services, QWidget* parent)
    : QWidget(parent), m_app(app), m_services(std::move(services)) {
    setObjectName(QStringLiteral("installedModelsView"));
    m_stack = new QStackedLayout(this);

    m_empty = new QWidget(this);
    m_empty->setObjectName(QStringLiteral("installedEmptyState"));
    auto* emptyLayout = new QVBoxLayout(m_empty);
    emptyLayout->setSpacing(12);
    emptyLayout->addStretch(1);
    emptyLayout->addWidget(new EmptySymbol(m_empty), 0, Qt::AlignHCenter);
    auto* emptyText = new PlainLabel(
        QStringLiteral("No models installed yet — find one in Discover."), OrvikTheme::body(),
        [] { return OrvikTheme::textSecondary; }, m_empty);
    emptyText->setObjectName(QStringLiteral("emptyText"));
    emptyText->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(emptyText, 0, Qt::AlignHCenter);
    emptyLayout->addStretch(1);
    m_stack->addWidget(m_empty);

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("installedScroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    m_scroll->viewport()->setAutoFillBackground(false);
    auto* outer = new QWidget;
    m_column = LibraryColumn::install(outer, QMargins(kInset, kInset, kInset, kInset));
    m_rowsLayout = new QVBoxLayout(m_column);
    m_rowsLayout->setContentsMargins(0, 0, 0, 0);
    m_rowsLayout->setSpacing(12);
    // The rows stand at the top of the column however tall the view.
    m_rowsLayout->addStretch(1);
    m_scroll->setWidget(outer);
    m_stack->addWidget(m_scroll);

    connect(app->store(), &ModelStore::modelsChanged, this, &InstalledModelsView::refresh);
    refresh();
}

QList<InstalledModelRow*> InstalledModelsView::rows() const {
    QList<InstalledModelRow*> shown;
    for (int i = 0; i < m_rowsLayout->count(); ++i)
        if (auto* row = qobject_cast<InstalledModelRow*>(m_rowsLayout->itemAt(i)->widget()))
            shown.append(row);
    return shown;
}

void InstalledModelsView::refresh() {
    QList<LocalModel> models;
    for (const LocalModel& m : m_app->store()->models())
        if (!m_leaving.contains(m.repoID))
            models.append(m);
    // A model that has left the store is no longer being deleted.
    for (auto it = m_leaving.begin(); it != m_leaving.end();) {
        if (m_app->store()->model(*it))
            ++it;
        else
            it = m_leaving.erase(it);
    }

    QSet<QString> listed;
    for (const LocalModel& m : models)
        listed.insert(m.repoID);
    for (auto it = m_rows.begin(); it != m_rows.end();) {
        if (listed.contains(it.key())) {
            ++it;
            continue;
        }
        m_rowsLayout->removeWidget(it.value());
        it.value()->hide();
        it.value()->deleteLater();
        it = m_rows.erase(it);
    }
    for (int i = 0; i < models.size(); ++i) {
        InstalledModelRow* row = m_rows.value(models[i].repoID);
        if (!row) {
            row = new InstalledModelRow(m_app, models[i], m_services, m_column);
            connect(row, &InstalledModelRow::deleteRequested, this, &InstalledModelsView::requestDelete);
            m_rows.insert(models[i].repoID, row);
        } else {
            row->setModel(models[i]);
        }
        if (m_rowsLayout->indexOf(row) != i) {
            m_rowsLayout->removeWidget(row);
            m_rowsLayout->insertWidget(i, row);
        }
        row->show();
    }
    m_stack->setCurrentWidget(models.isEmpty() ? m_empty : static_cast<QWidget*>(m_scroll));
}

QMessageBox* InstalledModelsView::deleteDialog() const {
    return m_dialog;
}

QAbstractButton* InstalledModelsView::confirmDeleteButton() const {
    return m_confirm;
}

void InstalledModelsView::requestDelete(const LocalModel& model) {
    m_deleting = model;
    if (m_dialog) {
        m_dialog->hide();
        m_dialog->deleteLater();
    }
    m_dialog = new QMessageBox(this);
    m_dialog->setObjectName(QStringLiteral("deleteModelDialog"));
    m_dialog->setIcon(QMessageBox::NoIcon);
    m_dialog->setWindowTitle(LibraryRules::deleteTitle(m_deleting));
    m_dialog->setTextFormat(Qt::PlainText);
    m_dialog->setText(LibraryRules::deleteTitle(m_deleting));
    m_confirm = m_dialog->addButton(LibraryRules::deleteButtonText(m_deleting), QMessageBox::DestructiveRole);
    m_confirm->setObjectName(QStringLiteral("confirmDelete"));
    QPushButton* cancel = m_dialog->addButton(QMessageBox::Cancel);
    // A stray Return must never delete.
    m_dialog->setDefaultButton(cancel);
    m_dialog->setEscapeButton(cancel);
    m_dialog->setWindowModality(Qt::WindowModal);
    QMessageBox* dialog = m_dialog;
    connect(dialog, &QMessageBox::finished, this, [this, dialog] {
        if (dialog != m_dialog)
            return;
        if (dialog->clickedButton() == m_confirm)
            confirmDelete();
        else
            dismissDelete();
    });
    m_dialog->open();
}

void InstalledModelsView::confirmDelete() {
    const std::optional<LocalModel> pending = std::exchange(m_deleting, std::nullopt);
    if (m_dialog) {
        m_dialog->hide();
        m_dialog->deleteLater();
        m_dialog = nullptr;
    }
    if (!pending)
        return;
    const QString repoID = pending->repoID;
    // The engine lets go of the folder before it is removed, and no load of it starts meanwhile
    // (AppModel::deleteModel). A model the engine holds leaves the list at once.
    if (!LibraryRules::isLoaded(m_app->engineState(), repoID)) {
        m_app->store()->deleteModel(repoID);
        return;
    }
    m_leaving.insert(repoID);
    refresh();
    QPointer<AppModel> app(m_app);
    spawnDetached(m_app, [app, repoID]() -> QCoro::Task<> {
        if (app)
            co_await app->deleteModel(repoID);
    });
}

void InstalledModelsView::dismissDelete() {
    m_deleting.reset();
    if (m_dialog) {
        m_dialog->hide();
        m_dialog->deleteLater();
        m_dialog = nullptr;
    }
}
