#include "Views/Library/LibraryColumn.h"

#include <QHBoxLayout>
#include <QWidget>

namespace {

// A box layout gives an aligned widget its preferred width, at most the cell's, and centres it:
// preferring the full 860 makes the column as wide as it may be and centred in what is left.
class Column : public QWidget {
public:
    using QWidget::QWidget;
    QSize sizeHint() const override { return {LibraryColumn::kMaxWidth, QWidget::sizeHint().height()}; }
};

} // namespace

QWidget* LibraryColumn::install(QWidget* content, const QMargins& insets) {
    content->setAutoFillBackground(false);
    auto* centring = new QHBoxLayout(content);
    centring->setContentsMargins(insets);
    centring->setSpacing(0);
    auto* column = new Column(content);
    column->setMaximumWidth(kMaxWidth);
    column->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    centring->addWidget(column, 0, Qt::AlignHCenter);
    return column;
}
