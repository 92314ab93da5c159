#pragma once

#include "Views/Library/InstalledModelRow.h"
#include "Views/Library/LibraryRules.h"

#include <QPointer>
#include <QWidget>
#include <functional>

class AppModel;
class DownloadsDrawer;
class InstalledModelsView;
class PlainLabel;
class PressableButton;
class QVBoxLayout;
class SegmentedControl;

// The library detail of the main window: a header with Back, the Installed | Discover switch and
// a caption, the chosen tab's body (made anew on each switch) and, while downloads are in play,
// the downloads drawer.
class LibraryView : public QWidget {
    Q_OBJECT

public:
    using Tab = LibraryRules::Tab;
    using DiscoverFactory = std::function<QWidget*(QWidget* parent)>;

    static constexpr int kHeaderHeight = 52;
    static constexpr int kTabSwitchWidth = 240;

    explicit LibraryView(AppModel* app, QWidget* parent = nullptr);

    Tab tab() const { return m_tab; }
    // Switches the tab as the tab switch does; the new tab's body starts afresh.
    void setTab(Tab tab);

    // Makes the Discover tab's body each time that tab is chosen, in place of the Hub discovery view.
    void setDiscoverFactory(DiscoverFactory factory);
    // Where the installed rows read the machine's memory, and how their parameter editor is made.
    void setRowServices(InstalledRowServices services);

    QWidget* body() const { return m_body; }
    InstalledModelsView* installedView() const;
    // The drawer while it is shown, else null.
    DownloadsDrawer* drawer() const;
    PressableButton* backButton() const { return m_back; }
    SegmentedControl* tabSwitch() const { return m_tabs; }
    PlainLabel* captionLabel() const { return m_caption; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showBody();
    void refreshCaption();
    void refreshDrawer();

    AppModel* m_app;
    Tab m_tab;
    DiscoverFactory m_discoverFactory;
    InstalledRowServices m_rowServices;
    QVBoxLayout* m_layout;
    PressableButton* m_back;
    SegmentedControl* m_tabs;
    PlainLabel* m_caption;
    QPointer<QWidget> m_body;
    QPointer<DownloadsDrawer> m_drawer;
};
