#include "App/Shell/RootView.h"

#include "App/Shell/AppCommands.h"
#include "DesignSystem/OrvikTheme.h"
#include "Views/Chat/ChatView.h"
#include "Views/Library/LibraryView.h"
#include "Views/Sidebar/SidebarView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QSplitter>
#include <QVBoxLayout>

namespace {

QWidget* featureDetail(AppModel::DetailRoute route, AppModel* app, QWidget* parent) {
    if (route == AppModel::DetailRoute::library)
        return new LibraryView(app, parent);
    return new ChatView(app, parent);
}

} // namespace

RootView::RootView(AppModel* app, AppCommands* commands, QWidget* parent)
    : QWidget(parent), m_app(app), m_detailFactory(featureDetail) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_splitter = new QSplitter(Qt::Horizontal, this);
    m_splitter->setChildrenCollapsible(false);
    m_splitter->setHandleWidth(1);
    layout->addWidget(m_splitter);

    m_sidebar =
        new SidebarView(app, {commands->newChat(), commands->library(), commands->settings()}, m_splitter);
    m_sidebar->setMinimumWidth(sidebarMinimumWidth);
    m_sidebar->setMaximumWidth(sidebarMaximumWidth);
    m_splitter->addWidget(m_sidebar);

    m_detailColumn = new QWidget(m_splitter);
    m_detailColumn->setObjectName(QStringLiteral("DetailColumn"));
    auto* detailLayout = new QVBoxLayout(m_detailColumn);
    detailLayout->setContentsMargins(0, 0, 0, 0);
    detailLayout->setSpacing(0);
    m_splitter->addWidget(m_detailColumn);
    m_splitter->setStretchFactor(0, 0);
    m_splitter->setStretchFactor(1, 1);
    m_splitter->setSizes({sidebarIdealWidth, 10000});

    m_alert = new QMessageBox(this);
    m_alert->setIcon(QMessageBox::Warning);
    m_alert->setWindowTitle(QStringLiteral("Something went wrong"));
    m_alert->setText(QStringLiteral("Something went wrong"));
    m_alert->setStandardButtons(QMessageBox::Ok);
    m_alert->setWindowModality(Qt::WindowModal);
    // However the alert goes away, the failure has been seen.
    connect(m_alert, &QMessageBox::finished, this, [this] { m_app->setLastError(std::nullopt); });

    connect(m_app, &AppModel::routeChanged, this, &RootView::showDetail);
    connect(m_app, &AppModel::lastErrorChanged, this, &RootView::showLastError);
    showDetail();
    showLastError();
}

void RootView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), OrvikTheme::background.resolve(this));
}

void RootView::setDetailFactory(DetailFactory factory) {
    m_detailFactory = std::move(factory);
    showDetail();
}

void RootView::showDetail() {
    // The route often changes from inside the old detail (its Back button): delete it later, never
    // while its own signal is being delivered.
    if (m_detail) {
        m_detail->hide();
        m_detail->deleteLater();
    }
    m_detail = m_detailFactory(m_app->route(), m_app, m_detailColumn);
    m_detailColumn->layout()->addWidget(m_detail);
    m_detail->show();
}

void RootView::showLastError() {
    const std::optional<QString> error = m_app->lastError();
    if (!error) {
        if (m_alert->isVisible())
            m_alert->done(QMessageBox::Ok);
        return;
    }
    // One text, not a queue: a later failure replaces what the open alert shows. The sentence comes
    // from outside (a model, a file name) and is shown as plain text.
    m_alert->setInformativeText(*error);
    m_alert->setTextFormat(Qt::PlainText);
    for (QLabel* label : m_alert->findChildren<QLabel*>())
        label->setTextFormat(Qt::PlainText); // the informative text does not follow setTextFormat
    if (!m_alert->isVisible())
        m_alert->open();
}
