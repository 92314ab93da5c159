#include "Views/QuickChat/QuickChatPanel.h"

#include "Views/QuickChat/QuickChatView.h"

#include <QCloseEvent>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>
#include <QVBoxLayout>
#include <QWindow>

QuickChatPanel::QuickChatPanel(AppModel* app, QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      m_view(new QuickChatView(
          app, [this] { hide(); }, this)) {
    setObjectName(QStringLiteral("QuickChatPanel"));
    setWindowTitle(QStringLiteral("Quick Chat"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The panel follows the view's height as the answer grows.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    layout->addWidget(m_view);
}

void QuickChatPanel::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The window takes the view's rounded shape: without a compositor a translucent window's
    // corners would show black.
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), QuickChatView::kCornerRadius, QuickChatView::kCornerRadius);
    setMask(QRegion(shape.toFillPolygon().toPolygon()));
}

void QuickChatPanel::mousePressEvent(QMouseEvent* event) {
    // A press on the background (not on the field or a button) drags the panel.
    if (event->button() == Qt::LeftButton && windowHandle() && windowHandle()->startSystemMove()) {
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void QuickChatPanel::closeEvent(QCloseEvent* event) {
    // A window manager's close only hides it: the panel lasts for the whole run.
    event->ignore();
    hide();
}
