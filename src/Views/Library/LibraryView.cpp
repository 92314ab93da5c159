#include "Views/Library/LibraryView.h"

#include "DesignSystem/OrvikTheme.h"
#include "Hub/DownloadManager.h"
#include "ViewModels/AppModel.h"
#include "Views/Library/DiscoverView.h"
#include "Views/Library/DownloadsDrawer.h"
#include "Views/Library/InstalledModelsView.h"
#include "Views/Library/LibraryPieces.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/PressableButton.h"
#include "Views/Shared/SegmentedControl.h"
#include "Views/Shared/Separator.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>

namespace {

constexpr int kBodyIndex = 2; // after the header and the separator

} // namespace

LibraryView::LibraryView(AppModel* app, QWidget* parent)
    : QWidget(parent), m_app(app),
      // Each new library view opens on Discover while nothing is installed, else on Installed.
      m_tab(LibraryRules::initialTab(app->store()->models().isEmpty())) {
    setObjectName(QStringLiteral("LibraryView"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);

    auto* header = new QWidget(this);
    header->setObjectName(QStringLiteral("libraryHeader"));
    header->setFixedHeight(kHeaderHeight);
    auto* row = new QGridLayout(header);
    row->setContentsMargins(16, 0, 16, 0);
    row->setHorizontalSpacing(12);
    m_back = new PressableButton(header);
    m_back->setObjectName(QStringLiteral("backButton"));
    m_back->setText(QStringLiteral("Back"));
    m_back->setSymbol(QStringLiteral("chevron.left"), 14);
    m_back->setLabelFont(OrvikTheme::body());
    m_back->setForeground([] { return OrvikTheme::textSecondary; });
    m_tabs = new SegmentedControl(
        {LibraryRules::tabTitle(Tab::installed), LibraryRules::tabTitle(Tab::discover)}, header);
    m_tabs->setObjectName(QStringLiteral("libraryTabs"));
    m_tabs->setFixedWidth(kTabSwitchWidth);
    m_caption = new PlainLabel(
        {}, OrvikTheme::caption(), [] { return OrvikTheme::textSecondary; }, header);
    m_caption->setObjectName(QStringLiteral("libraryCaption"));
    // Back and the caption stand in two columns of equal width whatever their texts, so the switch
    // stays in the middle of the header when the caption changes with the tab.
    for (QWidget* side : {static_cast<QWidget*>(m_back), static_cast<QWidget*>(m_caption)}) {
        QSizePolicy policy = side->sizePolicy();
        policy.setHorizontalPolicy(QSizePolicy::Ignored);
        side->setSizePolicy(policy);
    }
    row->addWidget(m_back, 0, 0, Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(m_tabs, 0, 1, Qt::AlignCenter);
    row->addWidget(m_caption, 0, 2, Qt::AlignRight | Qt::AlignVCenter);
    row->setColumnStretch(0, 1);
    row->setColumnStretch(2, 1);
    m_layout->addWidget(header);
    m_layout->addWidget(new Separator(Qt::Horizontal, Separator::Weight::full, this));

    m_tabs->setCurrent(m_tab == Tab::installed ? 0 : 1);
    connect(m_tabs, &SegmentedControl::currentChanged, this,
            [this](int index) { setTab(index == 0 ? Tab::installed : Tab::discover); });
    // The route changes from inside this click; the root view deletes this view later.
    connect(m_back, &QAbstractButton::clicked, this,
            [this] { m_app->setRoute(AppModel::DetailRoute::chat); });

    connect(app->store(), &ModelStore::modelsChanged, this, &LibraryView::refreshCaption);
    connect(app->downloads(), &DownloadManager::tasksChanged, this, &LibraryView::refreshDrawer);
    showBody();
    refreshCaption();
    refreshDrawer();
}

void LibraryView::setTab(Tab tab) {
    if (tab == m_tab)
        return;
    m_tab = tab;
    m_tabs->setCurrent(tab == Tab::installed ? 0 : 1);
    showBody();
    refreshCaption();
}

void LibraryView::setDiscoverFactory(DiscoverFactory factory) {
    m_discoverFactory = std::move(factory);
    if (m_tab == Tab::discover)
        showBody();
}

void LibraryView::setRowServices(InstalledRowServices services) {
    m_rowServices = std::move(services);
    if (m_tab == Tab::installed)
        showBody();
}

DownloadsDrawer* LibraryView::drawer() const {
    return m_drawer;
}

InstalledModelsView* LibraryView::installedView() const {
    return qobject_cast<InstalledModelsView*>(m_body.data());
}

void LibraryView::showBody() {
    // Only the chosen tab exists; the old body may be the sender of what got here.
    if (m_body) {
        m_layout->removeWidget(m_body);
        m_body->hide();
        m_body->deleteLater();
    }
    QWidget* body = nullptr;
    if (m_tab == Tab::installed) {
        body = new InstalledModelsView(m_app, m_rowServices, this);
    } else if (m_discoverFactory) {
        body = m_discoverFactory(this);
    } else {
        body = new DiscoverView(m_app, this);
    }
    m_body = body;
    m_layout->insertWidget(kBodyIndex, body, 1);
    body->show();
}

void LibraryView::refreshCaption() {
    m_caption->setText(LibraryRules::caption(m_tab, m_app->store()->totalSizeBytes()));
    m_caption->setColor(m_tab == Tab::discover ? ColorSource([] { return OrvikTheme::textTertiary; })
                                               : ColorSource([] { return OrvikTheme::textSecondary; }));
}

void LibraryView::refreshDrawer() {
    const DownloadManager* downloads = m_app->downloads();
    const bool visible = LibraryRules::drawerVisible(downloads->activeCount(), downloads->tasks());
    if (visible && !m_drawer) {
        m_drawer = new DownloadsDrawer(m_app->downloads(), this);
        m_layout->addWidget(m_drawer);
    } else if (!visible && m_drawer) {
        // The last change may come from a drawer card's own button.
        m_layout->removeWidget(m_drawer);
        m_drawer->hide();
        m_drawer->deleteLater();
        m_drawer = nullptr;
    }
}

void LibraryView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), OrvikTheme::background.resolve(this));
}
