#pragma once

#include <QString>
#include <functional>

class QAbstractButton;
class QMessageBox;
class QWidget;

// The question a delete asks first: a window-modal box with the question as its text, a
// confirming button in the destructive style and Cancel as the default, so a stray Return or
// Escape keeps what it would delete. `confirmed` runs only after the confirming button.
namespace ConfirmDialog {

QMessageBox* askDestructive(QWidget* parent, const QString& question, const QString& confirmText,
                            std::function<void()> confirmed);

// The confirming button of a box made by askDestructive.
QAbstractButton* confirmButton(QMessageBox* box);

} // namespace ConfirmDialog
