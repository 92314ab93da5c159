#pragma once

#include <QObject>
#include <QString>

class QWidget;

// The in-process notifications by which menu commands and message rows reach views they do not
// own. Each names the window it is meant for (the active one, for a menu command; the row's own,
// for a quote), and only views inside that window act on it, so a second window never receives
// a command meant for the first.
class AppNotifications : public QObject {
    Q_OBJECT

public:
    // The one instance, created on first use; main thread only.
    static AppNotifications& shared();

    // Whether a notification addressed to `window` reaches `receiver`: it sits in that window.
    static bool reaches(const QWidget* receiver, const QWidget* window);

    // The quotation a message row posts: every line of `content`, empty ones included, prefixed
    // "> ", joined with line breaks, and two line breaks after the last.
    static QString quoteText(const QString& content);

Q_SIGNALS:
    // The menu command for the model switcher; the model chip opens its switcher.
    void orvikOpenModelSwitcher(QWidget* window);
    // The menu command for searching chats; the sidebar focuses its search field.
    void orvikFocusSearch(QWidget* window);
    // The menu command for exporting; the chat header exports its conversation as Markdown.
    void orvikExportConversation(QWidget* window);
    // A message row's quote reply, with its quotation; the input bar puts it before what is typed.
    void orvikQuoteReply(QWidget* window, const QString& quotation);

private:
    AppNotifications() = default;
};
