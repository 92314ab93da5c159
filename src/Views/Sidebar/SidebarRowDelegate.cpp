#include "Views/Sidebar/SidebarRowDelegate.h"

#include "DesignSystem/Icons.h"
#include "DesignSystem/OrvikTheme.h"
#include "Hub/DownloadManager.h"
#include "Views/Shared/RelativeDateText.h"
#include "Views/Sidebar/SidebarModel.h"
#include "Views/Sidebar/SidebarRules.h"
#include "Views/Sidebar/SidebarView.h"

#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>

namespace {

constexpr double kIconSize = 14;
constexpr double kPinSize = 9;
constexpr double kHighlightRadius = 6;

SidebarModel::Kind kindOf(const QModelIndex& index) {
    return static_cast<SidebarModel::Kind>(index.data(SidebarModel::KindRole).toInt());
}

QRectF highlightRect(const QRect& row) {
    return QRectF(row).adjusted(SidebarRowDelegate::horizontalInset, 1, -SidebarRowDelegate::horizontalInset,
                                -1);
}

int textLeft(const QRect& row) {
    return row.left() + SidebarRowDelegate::horizontalInset + SidebarRowDelegate::textInset;
}
int textRight(const QRect& row) {
    return row.right() - SidebarRowDelegate::horizontalInset - SidebarRowDelegate::textInset;
}

void paintHighlight(QPainter* painter, const QStyleOptionViewItem& option, bool selectable) {
    const QWidget* w = option.widget;
    QColor fill;
    if (selectable && (option.state & QStyle::State_Selected))
        fill = OrvikTheme::accentSubtle().resolve(w);
    else if (option.state & QStyle::State_MouseOver) {
        fill = OrvikTheme::surfaceSecondary.resolve(w);
        fill.setAlphaF(0.8f);
    } else
        return;
    QPainterPath path;
    path.addRoundedRect(highlightRect(option.rect), kHighlightRadius, kHighlightRadius);
    painter->fillPath(path, fill);
}

// The rename field: borderless text on a rounded surface, so the row reads as being edited.
class RenameField : public QLineEdit {
public:
    explicit RenameField(QWidget* parent) : QLineEdit(parent) {
        setFrame(false);
        setTextMargins(4, 0, 4, 0);
        QPalette p = palette();
        p.setColor(QPalette::Base, Qt::transparent);
        setPalette(p);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            QPainter painter(this);
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
            painter.fillPath(path, OrvikTheme::surface.resolve(this));
            const QColor edge =
                hasFocus() ? OrvikTheme::accent().resolve(this) : OrvikTheme::border.resolve(this);
            painter.setPen(QPen(edge, 1));
            painter.drawPath(path);
        }
        QLineEdit::paintEvent(event);
    }
};

} // namespace

SidebarRowDelegate::SidebarRowDelegate(DownloadManager* downloads, SidebarView* sidebar)
    : QStyledItemDelegate(sidebar), m_downloads(downloads), m_sidebar(sidebar),
      m_now([] { return QDateTime::currentDateTime(); }) {}

QSize SidebarRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const {
    // Fixed heights by kind: laying out thousands of rows measures no text.
    switch (kindOf(index)) {
    case SidebarModel::Kind::newChat:
    case SidebarModel::Kind::library:
        return {0, actionRowHeight};
    case SidebarModel::Kind::header:
        return {0, headerHeight};
    case SidebarModel::Kind::conversation:
        break;
    }
    return {0, conversationRowHeight};
}

void SidebarRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option,
                               const QModelIndex& index) const {
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    switch (kindOf(index)) {
    case SidebarModel::Kind::newChat:
        paintActionRow(painter, option, index, false);
        break;
    case SidebarModel::Kind::library:
        paintActionRow(painter, option, index, true);
        break;
    case SidebarModel::Kind::header: {
        QFont font = OrvikTheme::caption();
        font.setWeight(QFont::DemiBold);
        painter->setFont(font);
        painter->setPen(OrvikTheme::textSecondary.resolve(option.widget));
        const QRect text(textLeft(option.rect), option.rect.top(),
                         textRight(option.rect) - textLeft(option.rect), option.rect.height() - 5);
        painter->drawText(text, Qt::AlignLeft | Qt::AlignBottom | Qt::TextSingleLine,
                          index.data().toString());
        break;
    }
    case SidebarModel::Kind::conversation:
        paintConversation(painter, option, index);
        break;
    }
    painter->restore();
}

void SidebarRowDelegate::paintActionRow(QPainter* painter, const QStyleOptionViewItem& option,
                                        const QModelIndex& index, bool library) const {
    const QWidget* w = option.widget;
    paintHighlight(painter, option, false);
    const QRect& row = option.rect;
    const double iconTop = row.top() + (row.height() - kIconSize) / 2.0;
    const QColor colour = library ? OrvikTheme::textPrimary.resolve(w) : OrvikTheme::accent().resolve(w);
    Icons::paint(*painter, QRectF(textLeft(row), iconTop, kIconSize, kIconSize),
                 library ? QStringLiteral("square.stack.3d.up") : QStringLiteral("square.and.pencil"),
                 colour);
    painter->setFont(library ? OrvikTheme::body() : OrvikTheme::bodyEmphasis());
    painter->setPen(colour);
    const int x = textLeft(row) + int(kIconSize) + 8;
    painter->drawText(QRect(x, row.top(), textRight(row) - x, row.height()),
                      Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, index.data().toString());
    if (library)
        paintDownloadBadge(painter, row, w);
}

void SidebarRowDelegate::paintDownloadBadge(QPainter* painter, const QRect& row, const QWidget* w) const {
    const int active = m_downloads->activeCount();
    if (!SidebarRules::showsDownloadBadge(active))
        return;
    const QString count = SidebarRules::downloadBadgeText(active);
    const QFont font = OrvikTheme::caption();
    const QFontMetricsF metrics(font);
    const double capsuleHeight = metrics.height() + 2;
    const double capsuleWidth = std::max(capsuleHeight, metrics.horizontalAdvance(count) + 12);
    const double right = textRight(row) + 1;
    const QRectF capsule(right - capsuleWidth, row.top() + (row.height() - capsuleHeight) / 2.0, capsuleWidth,
                         capsuleHeight);
    QPainterPath path;
    path.addRoundedRect(capsule, capsuleHeight / 2, capsuleHeight / 2);
    painter->fillPath(path, OrvikTheme::accent().resolve(w));
    painter->setFont(font);
    painter->setPen(Qt::white);
    painter->drawText(capsule, Qt::AlignCenter, count);

    // The ring of the overall fraction, a mini progress circle left of the count.
    constexpr double ring = 12;
    const QRectF circle(capsule.left() - 4 - ring, row.top() + (row.height() - ring) / 2.0, ring, ring);
    const QRectF inner = circle.adjusted(1, 1, -1, -1);
    painter->setPen(QPen(OrvikTheme::border.resolve(w), 2));
    painter->drawEllipse(inner);
    const double fraction = std::clamp(m_downloads->overallFraction(), 0.0, 1.0);
    if (fraction > 0) {
        painter->setPen(QPen(OrvikTheme::accent().resolve(w), 2, Qt::SolidLine, Qt::FlatCap));
        painter->drawArc(inner, 90 * 16, -int(fraction * 360 * 16));
    }
}

void SidebarRowDelegate::paintConversation(QPainter* painter, const QStyleOptionViewItem& option,
                                           const QModelIndex& index) const {
    const QWidget* w = option.widget;
    paintHighlight(painter, option, true);
    const QRect& row = option.rect;
    const bool pinned = index.data(SidebarModel::PinnedRole).toBool();
    int right = textRight(row);
    if (pinned) {
        const QRectF pin(right - kPinSize, row.top() + (row.height() - kPinSize) / 2.0, kPinSize, kPinSize);
        Icons::paint(*painter, pin, QStringLiteral("pin.fill"), OrvikTheme::textTertiary.resolve(w));
        right -= int(kPinSize) + 8;
    }
    const int left = textLeft(row);
    const int width = std::max(0, right - left);

    const QFont body = OrvikTheme::body();
    const QFont caption = OrvikTheme::caption();
    const QFontMetrics bodyMetrics(body);
    const QFontMetrics captionMetrics(caption);
    const int block = bodyMetrics.height() + 2 + captionMetrics.height();
    const int top = row.top() + (row.height() - block) / 2;

    const auto id = index.data(SidebarModel::ConversationIDRole).toUuid();
    if (m_sidebar->renamingID() != id) {
        painter->setFont(body);
        painter->setPen(OrvikTheme::textPrimary.resolve(w));
        const QString title = bodyMetrics.elidedText(index.data().toString(), Qt::ElideRight, width);
        painter->drawText(QRect(left, top, width, bodyMetrics.height()), Qt::AlignLeft | Qt::AlignVCenter,
                          title);
    }

    // The second line: the model's short name, shortened first, then the time, kept whole.
    const QString model = index.data(SidebarModel::ModelNameRole).toString();
    const QString when = relativeDateText(index.data(SidebarModel::UpdatedAtRole).toDateTime(), m_now());
    painter->setFont(caption);
    painter->setPen(OrvikTheme::textTertiary.resolve(w));
    const int lineTop = top + bodyMetrics.height() + 2;
    const int whenWidth = std::min(width, captionMetrics.horizontalAdvance(when));
    int x = left;
    if (!model.isEmpty()) {
        const int modelWidth = std::max(0, width - whenWidth - 6);
        const QString shown = captionMetrics.elidedText(model, Qt::ElideRight, modelWidth);
        if (!shown.isEmpty()) {
            painter->drawText(QRect(x, lineTop, modelWidth, captionMetrics.height()),
                              Qt::AlignLeft | Qt::AlignVCenter, shown);
            x += captionMetrics.horizontalAdvance(shown) + 4;
        }
    }
    painter->drawText(QRect(x, lineTop, std::max(whenWidth + 2, left + width - x), captionMetrics.height()),
                      Qt::AlignLeft | Qt::AlignVCenter,
                      whenWidth < width ? when : captionMetrics.elidedText(when, Qt::ElideRight, width));
}

QWidget* SidebarRowDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&,
                                          const QModelIndex&) const {
    auto* field = new RenameField(parent);
    field->setObjectName(QStringLiteral("RenameField"));
    field->setPlaceholderText(QStringLiteral("Title"));
    field->setFont(OrvikTheme::body());
    field->setText(m_sidebar->renameText());
    field->setCursorPosition(0);
    connect(field, &QLineEdit::textEdited, m_sidebar, &SidebarView::setRenameText);
    connect(field, &QLineEdit::returnPressed, m_sidebar, &SidebarView::commitRename);
    return field;
}

// The field keeps its own text: the rename state lives in the sidebar, not in the list's data.
void SidebarRowDelegate::setEditorData(QWidget*, const QModelIndex&) const {}
void SidebarRowDelegate::setModelData(QWidget*, QAbstractItemModel*, const QModelIndex&) const {}

void SidebarRowDelegate::updateEditorGeometry(QWidget* editor, const QStyleOptionViewItem& option,
                                              const QModelIndex& index) const {
    const QRect& row = option.rect;
    int right = textRight(row);
    if (index.data(SidebarModel::PinnedRole).toBool())
        right -= int(kPinSize) + 8;
    const QFontMetrics bodyMetrics(OrvikTheme::body());
    const QFontMetrics captionMetrics(OrvikTheme::caption());
    const int block = bodyMetrics.height() + 2 + captionMetrics.height();
    const int top = row.top() + (row.height() - block) / 2;
    // The text stays where the title was: the field's margin makes up for its wider box.
    editor->setGeometry(textLeft(row) - 5, top - 3, right - textLeft(row) + 10, bodyMetrics.height() + 4);
}
