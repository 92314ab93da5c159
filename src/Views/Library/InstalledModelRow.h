#pragma once

#include "Models/LocalModel.h"
#include "Views/Library/DefaultParamsPopover.h"
#include "Views/Library/LibraryRules.h"

#include <QPointer>
#include <QWidget>

class AccentCapsule;
class AppModel;
class InfoBadge;
class StyledButton;
class PlainLabel;
class PressableButton;
class QHBoxLayout;
class QMenu;
class VerdictBadge;

// What the installed list hands its rows besides the model: where the memory figure comes from
// how the parameter editor is made and how a folder is shown.
struct InstalledRowServices {
    LibraryRules::MemorySource memory = LibraryRules::systemMemory();
    ParamsEditorFactory paramsEditor;
    // Shows a model's folder in the file manager, calling `failed` with the sentence when nothing
    // can; none: the model store's own way.
    std::function<void(const QString& repoID, std::function<void(const QString& sentence)> failed)> reveal;
};

// One installed model as a card: name, "Loaded" while the engine holds it, its facts as badges,
// its last use, the memory verdict, Load or Unload, a new chat with it and a menu with its default
// parameters, showing its folder and deleting it. Updated in place by setModel().
class InstalledModelRow : public QWidget {
    Q_OBJECT

public:
    InstalledModelRow(AppModel* app, const LocalModel& model, InstalledRowServices services,
                      QWidget* parent = nullptr);

    const LocalModel& model() const { return m_model; }
    void setModel(const LocalModel& model);

    bool isLoaded() const;
    MemoryAdvisor::Verdict verdict() const;

    StyledButton* loadButton() const { return m_load; }
    PressableButton* newChatButton() const { return m_newChat; }
    PressableButton* menuButton() const { return m_menuButton; }
    QMenu* menu() const { return m_menu; }
    AccentCapsule* loadedCapsule() const { return m_loaded; }
    VerdictBadge* verdictBadge() const { return m_verdict; }
    QStringList badgeTexts() const;
    PlainLabel* lastUsedLabel() const { return m_lastUsed; }
    // The default-parameters popover while it is open (or was last opened).
    DefaultParamsPopover* paramsPopover() const { return m_popover; }

    void openDefaultParams();

Q_SIGNALS:
    // "Delete…" was chosen: the list confirms and deletes.
    void deleteRequested(const LocalModel& model);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void refresh();
    void pressLoad();
    void newChat();

    AppModel* m_app;
    LocalModel m_model;
    InstalledRowServices m_services;
    PlainLabel* m_name;
    AccentCapsule* m_loaded;
    QHBoxLayout* m_badgeLine;
    QList<InfoBadge*> m_badges;
    PlainLabel* m_lastUsed;
    VerdictBadge* m_verdict;
    StyledButton* m_load;
    PressableButton* m_newChat;
    PressableButton* m_menuButton;
    QMenu* m_menu;
    QPointer<DefaultParamsPopover> m_popover;
};
