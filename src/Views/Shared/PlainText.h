#pragma once

#include <QString>

// Texts handed to Qt where it would read them as something else, made to show exactly as
// written: a menu item takes "&" as a mnemonic mark, a tooltip guesses at markup.
namespace PlainText {

// "Edit & Resend" stays "Edit & Resend" in a menu.
QString menuText(const QString& text);

// A tooltip that shows `text` as it stands: unchanged when Qt would not read it as markup,
// escaped inside a rich-text wrapper when it would.
QString toolTip(const QString& text);

} // namespace PlainText
