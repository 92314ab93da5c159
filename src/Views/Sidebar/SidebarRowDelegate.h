#pragma once

#include <QStyledItemDelegate>
#include <functional>

class DownloadManager;
class SidebarView;

// Paints every row of the sidebar's list (no widget per row) and makes the rename field of the
// row being renamed.
class SidebarRowDelegate : public QStyledItemDelegate {
    Q_OBJECT

public:
    static constexpr int actionRowHeight = 30;
    static constexpr int headerHeight = 28;
    static constexpr int conversationRowHeight = 44;
    static constexpr int horizontalInset = 8; // between the column's edge and a row's highlight
    static constexpr int textInset = 10;      // between the highlight's edge and the text

    // The Library row's badge follows the download manager.
    SidebarRowDelegate(DownloadManager* downloads, SidebarView* sidebar);

    // The moment relative times are measured from; the current time unless set.
    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }

    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                          const QModelIndex& index) const override;
    void setEditorData(QWidget* editor, const QModelIndex& index) const override;
    void setModelData(QWidget* editor, class QAbstractItemModel* model,
                      const QModelIndex& index) const override;
    void updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                              const QModelIndex& index) const override;

private:
    void paintActionRow(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index,
                        bool library) const;
    void paintConversation(QPainter* painter, const QStyleOptionViewItem& option,
                           const QModelIndex& index) const;
    void paintDownloadBadge(QPainter* painter, const QRect& row, const QWidget* widget) const;

    DownloadManager* m_downloads;
    SidebarView* m_sidebar;
    std::function<QDateTime()> m_now;
};
