#include "Views/QuickChat/QuickChatPanelController.h"

#include "Platform/GlobalHotKey.h"
#include "Platform/X11WindowActivation.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/QuickChatRules.h"
#include "Views/QuickChat/QuickChatPanel.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <functional>

namespace {

bool onX11() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// Hands the controller the panel's showing, hiding (whoever hides it: Esc, the window manager)
// and its window's exposure.
class PanelWatch : public QObject {
public:
    PanelWatch(QObject* parent, std::function<void(QEvent::Type)> seen)
        : QObject(parent), m_seen(std::move(seen)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (type == QEvent::Show || type == QEvent::Hide || type == QEvent::Expose)
            m_seen(type);
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void(QEvent::Type)> m_seen;
};

} // namespace

QuickChatPanelController::QuickChatPanelController(std::unique_ptr<GlobalHotKey> hotKey, QObject* parent)
    : QObject(parent), m_hotKey(hotKey ? std::move(hotKey)
                                       : std::unique_ptr<GlobalHotKey>(std::make_unique<NoGlobalHotKey>())) {}

QuickChatPanelController::~QuickChatPanelController() = default;

void QuickChatPanelController::setup(AppModel* app) {
    m_app = app;
    if (m_hotKey->isRegistered())
        return;
    if (!m_handlerInstalled) {
        m_handlerInstalled = true;
        // The press is handled after the backend's own event handling has returned.
        connect(
            m_hotKey.get(), &GlobalHotKey::pressed, this, [this](quint32 timestamp) { toggle(timestamp); },
            Qt::QueuedConnection);
    }
    // A refusal is silent; the next setup tries again.
    m_hotKey->registerHotKey();
}

bool QuickChatPanelController::isPanelVisible() const {
    return m_panel && m_panel->isVisible();
}

void QuickChatPanelController::toggle(quint32 timestamp) {
    if (isPanelVisible())
        m_panel->hide();
    else
        show(timestamp);
}

void QuickChatPanelController::show(quint32 timestamp) {
    if (!m_app)
        return;
    if (!m_panel) {
        m_panel = std::make_unique<QuickChatPanel>(m_app);
        auto* watch = new PanelWatch(this, [this](QEvent::Type type) {
            // The platform also sends its own show events for a window already shown.
            if (type != QEvent::Expose && m_panel->isVisible() != m_visible) {
                m_visible = m_panel->isVisible();
                Q_EMIT panelVisibilityChanged();
            } else if (m_pendingActivation && m_panel->windowHandle()->isExposed())
                activatePanel();
        });
        m_panel->installEventFilter(watch);
        m_panel->winId(); // its window, to watch
        m_panel->windowHandle()->installEventFilter(watch);
    }
    m_panel->adjustSize();
    // Placed anew at every show, also after the user dragged it away.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        m_panel->move(QuickChatRules::panelOrigin(screen->availableGeometry(), m_panel->size()));
    if (onX11())
        X11WindowActivation::prepareFloatingPanel(std::uint32_t(m_panel->winId()));
    // Window managers give the focus to a window that asks at the time of the user's press, once
    // they have mapped it.
    m_pendingActivation = onX11() && timestamp != 0 ? std::optional<quint32>(timestamp) : std::nullopt;
    m_panel->show();
    m_panel->raise();
    m_panel->activateWindow();
    if (m_pendingActivation && m_panel->windowHandle()->isExposed())
        activatePanel();
}

void QuickChatPanelController::activatePanel() {
    const quint32 timestamp = *m_pendingActivation;
    m_pendingActivation.reset();
    X11WindowActivation::activate(std::uint32_t(m_panel->winId()), timestamp);
}
