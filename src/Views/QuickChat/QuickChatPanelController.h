#pragma once

#include <QObject>
#include <QPointer>
#include <memory>
#include <optional>

class AppModel;
class GlobalHotKey;
class QuickChatPanel;

// Quick Chat's panel on the system-wide Alt+Space: takes the application model each time the main
// window is shown and registers the hot key then until a registration succeeds; builds the panel
// on its first show, places it, gives it the focus with the press's time, and hides it. The hot
// key, the "Quick Chat" command and the tray's item all toggle it. The panel lasts for the run.
class QuickChatPanelController : public QObject {
    Q_OBJECT

public:
    explicit QuickChatPanelController(std::unique_ptr<GlobalHotKey> hotKey, QObject* parent = nullptr);
    ~QuickChatPanelController() override;

    // Keeps `app` (weakly) and registers the hot key unless it already is.
    void setup(AppModel* app);
    // Hides the panel when it is shown, else shows it; `timestamp` is the X server time of the
    // user's action, 0 when none is known. Nothing happens before the first setup.
    void toggle(quint32 timestamp = 0);

    GlobalHotKey* hotKey() const { return m_hotKey.get(); }
    // Null until first shown.
    QuickChatPanel* panel() const { return m_panel.get(); }
    bool isPanelVisible() const;

Q_SIGNALS:
    // The panel was shown or hidden; once per change.
    void panelVisibilityChanged();

private:
    void show(quint32 timestamp);
    void activatePanel();

    std::unique_ptr<GlobalHotKey> m_hotKey;
    bool m_handlerInstalled = false;
    QPointer<AppModel> m_app;
    std::unique_ptr<QuickChatPanel> m_panel;
    bool m_visible = false;
    std::optional<quint32> m_pendingActivation; // the press's time, until the panel is mapped
};
