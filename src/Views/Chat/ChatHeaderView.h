#pragma once

#include "Services/ExportService.h"
#include "Views/Chat/ChatHeaderRules.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>
#include <optional>

class AppModel;
class ConversationInfoPopover;
class ModelChipView;
class PlainLabel;
class PressableButton;
class QGraphicsOpacityEffect;
class QHBoxLayout;
class QLineEdit;
class QMenu;

// The bar above the transcript: the title (renamed on Return), the model chip's place, the live
// speed of a streaming reply with its toggle, the export menu and the conversation settings. It
// shows one conversation by id and changes it only through the application model's edit by id;
// its own state (the toggle, the last context figures) stays when another conversation is shown.
class ChatHeaderView : public QWidget {
    Q_OBJECT

public:
    static constexpr int kHeight = 52;
    static constexpr int kTitleMaxWidth = 220;

    explicit ChatHeaderView(AppModel* app, QWidget* parent = nullptr);

    void setConversationID(const QUuid& id);
    QUuid conversationID() const { return m_conversationID; }

    // The model chip's place, centred between the title and the controls.
    QHBoxLayout* chipSlot() const { return m_chipSlot; }
    ModelChipView* chip() const { return m_chip; }

    // Where exports are saved; a save dialog unless replaced.
    void setSaveLocation(ExportService::SaveLocation chooseLocation);
    void exportMarkdown();
    void exportPDF();

    bool showPerf() const { return m_showPerf; }
    bool showInfo() const { return m_showInfo; }
    bool speedFigureShown() const { return m_speedShown; }
    std::optional<ChatHeaderRules::ContextUsage> contextUsage() const { return m_contextUsage; }

    QLineEdit* titleField() const { return m_title; }
    PlainLabel* speedFigure() const { return m_speed; }
    PressableButton* speedToggle() const { return m_speedToggle; }
    PressableButton* exportButton() const { return m_exportButton; }
    QMenu* exportMenu() const { return m_exportMenu; }
    PressableButton* infoButton() const { return m_infoButton; }
    // Null while closed.
    ConversationInfoPopover* infoPopover() const;

protected:
    void showEvent(QShowEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void refillTitle();
    void commitTitle();
    void refreshSpeed();
    void toggleInfo();
    void fetchContextUsage();

    AppModel* m_app;
    QUuid m_conversationID;
    QString m_shownTitle; // the stored title the field was last filled from
    bool m_showPerf = true;
    bool m_showInfo = false;
    bool m_speedShown = false;
    std::optional<ChatHeaderRules::ContextUsage> m_contextUsage;
    ExportService::SaveLocation m_saveLocation;

    QLineEdit* m_title;
    QHBoxLayout* m_chipSlot;
    ModelChipView* m_chip;
    PlainLabel* m_speed;
    QGraphicsOpacityEffect* m_speedOpacity;
    PressableButton* m_speedToggle;
    PressableButton* m_exportButton;
    QMenu* m_exportMenu;
    PressableButton* m_infoButton;
    QPointer<ConversationInfoPopover> m_popover;
};
