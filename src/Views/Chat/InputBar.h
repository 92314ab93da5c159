#pragma once

// The composer at the foot of the chat view: attach button, template button, the growing field,
// the parameters button and the send button that turns into a stop button while a reply streams. It sends
// through the chat controller, appends text files (from the open dialog or dropped on it), takes in templates
// and quotes, and keeps the composed text as its own, whichever conversation is shown.

#include <QPointer>
#include <QStringList>
#include <QUuid>
#include <QWidget>

class AnchoredPopup;
class AppModel;
class AutoGrowTextEdit;
class ParamsEditor;
class PressableButton;
class PromptTemplatePicker;
class SendOrStopButton;

class InputBar : public QWidget {
    Q_OBJECT

public:
    static constexpr int kMaximumWidth = 808;
    static constexpr int kMaximumLines = 10;

    InputBar(AppModel* app, const QUuid& conversationID, QWidget* parent = nullptr);

    // Another conversation shown in the same chat view: the field takes the focus, the text stays.
    void setConversationID(const QUuid& conversationID);
    // Puts the keyboard in the field: at once when it can take it, otherwise as soon as it is
    // enabled. Never taken from another field of the window that holds typed text.
    void claimFocus();
    QUuid conversationID() const { return m_conversationID; }

    QString text() const;
    void setText(const QString& text);
    AutoGrowTextEdit* field() const { return m_field; }
    bool canSend() const;
    bool isDropTargeted() const { return m_dropTargeted; }
    // The open template popover's picker, if any.
    PromptTemplatePicker* templatePicker() const;
    // The open parameter popover's editor, if any.
    ParamsEditor* paramsEditor() const;

    void send();
    void stop();
    // Opens the open dialog for text files and appends what it returns.
    void attachFiles();
    // Appends each file in turn; a refused one reports on its own and the others are still added.
    void inject(const QStringList& paths);
    void toggleTemplates();
    void toggleParams();

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void refresh();
    void applyFont();
    void setDropTargeted(bool targeted);
    void takeQuote(const QString& quotation);
    QRect barRect() const;

    AppModel* m_app;
    QUuid m_conversationID;
    QWidget* m_bar;
    PressableButton* m_attach;
    PressableButton* m_templates;
    AutoGrowTextEdit* m_field;
    PressableButton* m_params;
    SendOrStopButton* m_sendOrStop;
    QPointer<AnchoredPopup> m_templatePopup;
    QPointer<AnchoredPopup> m_paramsPopup;
    ParamsEditor* m_paramsEditor = nullptr;
    bool m_dropTargeted = false;
    bool m_focusPending = false;
};
