#include "App/Shell/MenuBarExtra.h"

#include "DesignSystem/Icons.h"
#include "Platform/AppIdentity.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/MenuBarExtraRules.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMenu>
#include <QPalette>
#include <QSystemTrayIcon>

namespace {

constexpr double kFallbackSymbolSize = 18;

QIcon menuBarIcon() {
    // A template image: drawn in the colour of the desktop's text, as the system tints one.
    const QColor tint = QGuiApplication::palette().color(QPalette::WindowText);
    if (std::optional<QIcon> icon = AppIdentity::menuBarIcon(tint))
        return *icon;
    return Icons::icon(QStringLiteral("bolt.circle"), tint, kFallbackSymbolSize);
}

} // namespace

MenuBarExtra::MenuBarExtra(AppModel* app, QObject* parent)
    : QObject(parent), m_app(app), m_menu(new QMenu), m_tray(new QSystemTrayIcon(this)) {
    m_menu->setObjectName(QStringLiteral("MenuBarExtraMenu"));
    m_modelLine = m_menu->addAction(QString());
    m_modelLine->setEnabled(false);
    m_downloadLine = m_menu->addAction(QString());
    m_downloadLine->setEnabled(false);
    m_menu->addSeparator();
    m_quickChat = m_menu->addAction(MenuBarExtraRules::quickChatItem());
    m_open = m_menu->addAction(MenuBarExtraRules::openItem());
    m_menu->addSeparator();
    m_quit = m_menu->addAction(MenuBarExtraRules::quitItem());
    connect(m_quickChat, &QAction::triggered, this, &MenuBarExtra::quickChatRequested);
    connect(m_open, &QAction::triggered, this, &MenuBarExtra::openRequested);
    connect(m_quit, &QAction::triggered, this, &MenuBarExtra::quitRequested);

    m_tray->setIcon(menuBarIcon());
    m_tray->setToolTip(QStringLiteral("Orvik Local"));
    m_tray->setContextMenu(m_menu);
    // A click opens the menu as well, as the platform's pull-down menu does.
    connect(m_tray, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger)
            m_menu->popup(QCursor::pos());
    });

    // The lines follow the state at once, not when the menu opens: a tray that shows the menu
    // itself (StatusNotifierItem) does not always say when it does.
    connect(app, &AppModel::engineStateChanged, this, &MenuBarExtra::updateLines);
    connect(app->downloads(), &DownloadManager::tasksChanged, this, &MenuBarExtra::updateLines);
    app->settings()->menuBarExtraEnabled.onChange(this, [this] { refresh(); });
    updateLines();
    refresh();
}

MenuBarExtra::~MenuBarExtra() {
    delete m_menu;
}

void MenuBarExtra::refresh() {
    const bool shown = m_app->settings()->menuBarExtraEnabled() && QSystemTrayIcon::isSystemTrayAvailable();
    m_tray->setVisible(shown);
    if (shown == m_shown)
        return;
    m_shown = shown;
    Q_EMIT shownChanged();
}

void MenuBarExtra::updateLines() {
    m_modelLine->setText(MenuBarExtraRules::modelLine(m_app->engineState()));
    const std::optional<QString> downloads = MenuBarExtraRules::downloadLine(m_app->downloads()->tasks());
    m_downloadLine->setVisible(downloads.has_value());
    m_downloadLine->setText(downloads.value_or(QString()));
}
