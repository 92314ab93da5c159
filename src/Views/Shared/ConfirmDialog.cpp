#include "Views/Shared/ConfirmDialog.h"

#include "Views/Shared/StyledButton.h"

#include <QGridLayout>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>

namespace ConfirmDialog {

namespace {

constexpr int kMinimumWidth = 340;

} // namespace

QMessageBox* askDestructive(QWidget* parent, const QString& question, const QString& confirmText,
                            std::function<void()> confirmed) {
    auto* box = new QMessageBox(parent);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::NoIcon);
    // The question often holds a title from outside: never read as markup.
    box->setTextFormat(Qt::PlainText);
    box->setWindowTitle(question);
    box->setText(question);
    auto* confirm = new StyledButton(StyledButton::Style::destructive, confirmText, box);
    confirm->setObjectName(QStringLiteral("ConfirmButton"));
    box->addButton(confirm, QMessageBox::DestructiveRole);
    QPushButton* cancel = box->addButton(QMessageBox::Cancel);
    // The two answers side by side at one height, with no stock picture on one of them.
    cancel->setIcon(QIcon());
    confirm->setMinimumHeight(cancel->sizeHint().height());
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    box->setWindowModality(Qt::WindowModal);
    // Room for the question and the window title: a bare box is as narrow as its buttons.
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout()))
        grid->addItem(new QSpacerItem(kMinimumWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    QObject::connect(box, &QMessageBox::finished, box, [box, confirm, confirmed = std::move(confirmed)] {
        if (box->clickedButton() == confirm && confirmed)
            confirmed();
    });
    box->open();
    cancel->setFocus(Qt::OtherFocusReason);
    return box;
}

QAbstractButton* confirmButton(QMessageBox* box) {
    return box->findChild<QAbstractButton*>(QStringLiteral("ConfirmButton"));
}

} // namespace ConfirmDialog
