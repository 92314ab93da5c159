#pragma once

// One stored message in the transcript: the user's as a tinted bubble on the right, the model's as
// an outlined bubble on the left with its reasoning above the answer, and a caption line under the
// bubble with the reply's figures and, while hovered, the time. The caption line's height is always
// kept, so the row does not grow under the pointer. The bubble's menu copies, quotes, deletes,
// regenerates or edits and resends; every change goes to the conversation as it is stored now,
// found by id, never to a copy the row kept.

#include "Models/Message.h"
#include "Views/Chat/TranscriptRules.h"
#include "Views/Shared/BubbleFrame.h"

#include <QUuid>
#include <QWidget>

class AppModel;
class AssistantBubble;
class MarkdownText;
class PlainLabel;
class QMenu;
class QPropertyAnimation;
class QPlainTextEdit;
class QPushButton;
class ThinkingDisclosure;

class MessageRow : public QWidget {
    Q_OBJECT
    // 0 → 1 as a newly added row comes in: it fades in and rises from 6 px lower.
    Q_PROPERTY(double entrance READ entrance WRITE setEntrance)
    // The hover time's opacity, faded as the pointer enters and leaves.
    Q_PROPERTY(double timeOpacity READ timeOpacity WRITE setTimeOpacity)
public:
    static constexpr int kEntranceOffset = 6;
    static constexpr int kColumnWidth = 653; // 86 % of the 760 px transcript column
    static constexpr int kSideSpace = 32;
    static constexpr int kPadding = 12;
    static constexpr int kEditorWidth = 420;

    // `reply`, for the model's message that a live row has just been showing, is that row's bubble:
    // the row takes it over, so the stored text keeps the views it was streamed into.
    MessageRow(AppModel* app, const QUuid& conversationID, const Message& message, QWidget* parent = nullptr,
               AssistantBubble* reply = nullptr);

    // The stored message changed (same id): the row shows the new text, keeping its view state.
    void setMessage(const Message& message);
    const Message& message() const { return m_message; }

    bool isHovering() const { return m_hovering; }
    // A row added to the conversation comes in animated; rows built while scrolling do not.
    void playEntrance();
    // The row of a message taken out of the conversation fades out and sinks; nullptr with motion
    // off, when it is gone at once. It takes no input meanwhile.
    QPropertyAnimation* playExit();
    double entrance() const { return m_entrance; }
    void setEntrance(double entrance);
    double timeOpacity() const { return m_timeOpacity; }
    void setTimeOpacity(double opacity);
    bool isEditing() const { return m_editing; }

    // The menu's entries, as the bubble's context menu offers them.
    QMenu* createMenu(QWidget* parent);
    void perform(TranscriptRules::Action action);
    void cancelEdit();
    void resend();

    QWidget* bubble() const { return m_bubble; }
    MarkdownText* text() const { return m_text; }
    // The model's reply's bubble; nullptr for the user's and system messages.
    AssistantBubble* reply() const { return m_reply; }
    // The reply's reasoning; nullptr when there is none.
    ThinkingDisclosure* disclosure() const;
    QPlainTextEdit* editor() const { return m_editor; }
    QPushButton* resendButton() const { return m_resend; }
    PlainLabel* statsLabel() const { return m_stats; }
    PlainLabel* timeLabel() const { return m_time; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

Q_SIGNALS:
    // The height for the current width changed; the transcript places the rows again.
    void contentHeightChanged();

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void styleEditor();
    struct Geometry {
        QRect bubble;
        QRect content;
        int column = 0;
        QRect caption;
        int height = 0;
    };
    Geometry geometryFor(int width) const;
    int naturalContentWidth(int maximum) const;
    int editorHeight() const;
    Message current() const;
    void beginEdit();
    void applyMessage();
    void updateResendEnabled();
    void relayout();

    AppModel* m_app;
    QUuid m_conversationID;
    Message m_message;
    bool m_hovering = false;
    bool m_editing = false;
    double m_entrance = 1;
    double m_timeOpacity = 0;

    BubbleFrame* m_bubble;
    AssistantBubble* m_reply;
    MarkdownText* m_text;
    QWidget* m_editorBox = nullptr;
    QPlainTextEdit* m_editor = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_resend = nullptr;
    PlainLabel* m_stats;
    PlainLabel* m_time;
    struct NaturalWidth {
        int maximum = -1;
        double fontSize = 0;
        int width = 0;
    };
    mutable NaturalWidth m_natural;
};
