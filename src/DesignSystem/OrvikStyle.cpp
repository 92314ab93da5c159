#include "DesignSystem/OrvikStyle.h"

#include "DesignSystem/OrvikTheme.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGridLayout>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QStyleFactory>
#include <QStyleOptionComboBox>
#include <QStyleOptionSlider>
#include <QStyledItemDelegate>
#include <algorithm>

namespace {

constexpr int kMinimumThumb = 24;
constexpr int kChevronRoom = 20;
constexpr int kFieldInset = 8;
constexpr int kPopupEntryPadding = 8;
// The label is drawn 1 px in from each side of the field.
constexpr int kLabelInset = 1;

// The thumb's place along the track: as long as the visible share, never shorter than 24.
QRect thumbRect(const QStyleOptionSlider& slider) {
    const bool horizontal = slider.orientation == Qt::Horizontal;
    const QRect track = slider.rect;
    const int length = horizontal ? track.width() : track.height();
    const int range = slider.maximum - slider.minimum;
    int thumb = length;
    if (range > 0)
        thumb = std::clamp(int(qint64(length) * slider.pageStep / (range + slider.pageStep)), kMinimumThumb,
                           length);
    const int start = QStyle::sliderPositionFromValue(slider.minimum, slider.maximum, slider.sliderPosition,
                                                      length - thumb, slider.upsideDown);
    return horizontal ? QRect(track.left() + start, track.top(), thumb, track.height())
                      : QRect(track.left(), track.top() + start, track.width(), thumb);
}

} // namespace

OrvikStyle::OrvikStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}

void OrvikStyle::polish(QWidget* widget) {
    QProxyStyle::polish(widget);
    // The pop-up's entries drawn by the style, so they get the room sizeFromContents gives them.
    if (auto* combo = qobject_cast<QComboBox*>(widget);
        combo && !qobject_cast<QStyledItemDelegate*>(combo->itemDelegate()))
        combo->setItemDelegate(new QStyledItemDelegate(combo));
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (!box || box->property("orvikPolished").toBool())
        return;
    box->setProperty("orvikPolished", true);
    if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
        grid->setContentsMargins(24, 20, 24, 16);
        grid->setVerticalSpacing(12);
        // A row of its own holds the box open to its least width, so a title is not cut.
        grid->addItem(
            new QSpacerItem(messageBoxMinimumWidth - 48, 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
            grid->rowCount(), 0, 1, grid->columnCount());
    }
    for (QAbstractButton* button : box->buttons()) {
        if (box->buttonRole(button) != QMessageBox::DestructiveRole)
            continue;
        // White on the danger colour, deep enough to read in either appearance.
        const Appearance appearance = OrvikTheme::appearanceOf(box);
        QPalette palette = button->palette();
        const QColor fill = OrvikTheme::fillForWhiteText(OrvikTheme::danger.resolve(appearance));
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
            palette.setColor(group, QPalette::Button, fill);
            palette.setColor(group, QPalette::ButtonText, Qt::white);
        }
        button->setPalette(palette);
        button->setProperty("destructive", true);
    }
}

int OrvikStyle::pixelMetric(PixelMetric metric, const QStyleOption* option, const QWidget* widget) const {
    switch (metric) {
    case PM_ScrollBarExtent:
        return scrollBarExtent;
    case PM_ScrollBarSliderMin:
        return kMinimumThumb;
    default:
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
}

int OrvikStyle::styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                          QStyleHintReturn* returnData) const {
    // A click on the track jumps there, as the thumb has no arrows to step with.
    if (hint == SH_ScrollBar_LeftClickAbsolutePosition)
        return true;
    // The menu-like pop-up draws its entries with the application's menu palette, not the
    // window's: the default blue selection on grey. The list pop-up takes the box's own palette.
    if (hint == SH_ComboBox_Popup)
        return false;
    return QProxyStyle::styleHint(hint, option, widget, returnData);
}

QRect OrvikStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                                 const QWidget* widget) const {
    if (control == CC_ScrollBar) {
        if (const auto* slider = qstyleoption_cast<const QStyleOptionSlider*>(option)) {
            const QRect thumb = thumbRect(*slider);
            const bool horizontal = slider->orientation == Qt::Horizontal;
            switch (sub) {
            case SC_ScrollBarAddLine:
            case SC_ScrollBarSubLine:
                return {};
            case SC_ScrollBarGroove:
                return slider->rect;
            case SC_ScrollBarSlider:
                return thumb;
            case SC_ScrollBarSubPage:
                return horizontal ? QRect(slider->rect.left(), slider->rect.top(),
                                          thumb.left() - slider->rect.left(), slider->rect.height())
                                  : QRect(slider->rect.left(), slider->rect.top(), slider->rect.width(),
                                          thumb.top() - slider->rect.top());
            case SC_ScrollBarAddPage:
                return horizontal ? QRect(thumb.right() + 1, slider->rect.top(),
                                          slider->rect.right() - thumb.right(), slider->rect.height())
                                  : QRect(slider->rect.left(), thumb.bottom() + 1, slider->rect.width(),
                                          slider->rect.bottom() - thumb.bottom());
            default:
                break;
            }
        }
    }
    if (control == CC_ComboBox && sub == SC_ComboBoxEditField) {
        const QRect field = option->rect.adjusted(kFieldInset, 0, -kChevronRoom, 0);
        return visualRect(option->direction, option->rect, field);
    }
    if (control == CC_ComboBox && sub == SC_ComboBoxArrow) {
        const QRect arrow(option->rect.right() - kChevronRoom + 1, option->rect.top(), kChevronRoom,
                          option->rect.height());
        return visualRect(option->direction, option->rect, arrow);
    }
    return QProxyStyle::subControlRect(control, option, sub, widget);
}

QSize OrvikStyle::sizeFromContents(ContentsType type, const QStyleOption* option, const QSize& contents,
                                   const QWidget* widget) const {
    QSize size = QProxyStyle::sizeFromContents(type, option, contents, widget);
    if (type == CT_ItemViewItem && widget && widget->parentWidget() &&
        widget->parentWidget()->inherits("QComboBoxPrivateContainer"))
        return size + QSize(2 * kPopupEntryPadding, kPopupEntryPadding);
    if (type == CT_ComboBox) {
        // Fusion sizes the box for its own field; this field is inset further and the chevron's
        // room is wider, so the longest entry would otherwise lose its last characters.
        const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
        if (combo && !combo->editable)
            size.setWidth(
                std::max(size.width(), contents.width() + kFieldInset + kChevronRoom + 2 * kLabelInset));
    }
    return size;
}

void OrvikStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                             const QWidget* widget) const {
    if (element == CE_ComboBoxLabel) {
        if (const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
            combo && !combo->editable) {
            // A box narrower than its text cuts it with "…" rather than mid-character.
            QStyleOptionComboBox cut = *combo;
            const QRect field = subControlRect(CC_ComboBox, combo, SC_ComboBoxEditField, widget);
            int room = field.width() - 2 * kLabelInset;
            if (!combo->currentIcon.isNull())
                room -= combo->iconSize.width() + 4;
            cut.currentText =
                combo->fontMetrics.elidedText(combo->currentText, Qt::ElideRight, std::max(0, room));
            QProxyStyle::drawControl(element, &cut, painter, widget);
            return;
        }
    }
    QProxyStyle::drawControl(element, option, painter, widget);
}

void OrvikStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                    QPainter* painter, const QWidget* widget) const {
    if (control == CC_ScrollBar) {
        if (const auto* slider = qstyleoption_cast<const QStyleOptionSlider*>(option)) {
            if (slider->maximum <= slider->minimum)
                return; // nothing to scroll: nothing drawn
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            painter->setPen(Qt::NoPen);
            // The placeholder colour is the theme's tertiary text in either appearance.
            QColor thumb = slider->palette.color(QPalette::PlaceholderText);
            const bool active =
                (slider->state & State_MouseOver) || (slider->activeSubControls & SC_ScrollBarSlider);
            thumb.setAlphaF(active ? 0.75f : 0.5f);
            painter->setBrush(thumb);
            const QRectF shape = QRectF(thumbRect(*slider)).adjusted(2, 2, -2, -2);
            const double radius = std::min(shape.width(), shape.height()) / 2;
            painter->drawRoundedRect(shape, radius, radius);
            painter->restore();
            return;
        }
    }
    if (control == CC_ComboBox) {
        if (const auto* combo = qstyleoption_cast<const QStyleOptionComboBox*>(option);
            combo && !combo->editable) {
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing);
            const bool enabled = combo->state & State_Enabled;
            const double line = OrvikTheme::Spacing::hairline * 2;
            const QRectF box = QRectF(combo->rect).adjusted(line / 2, line / 2, -line / 2, -line / 2);
            QColor fill = combo->palette.color(QPalette::Base);
            if (combo->state & State_MouseOver)
                fill = combo->palette.color(QPalette::AlternateBase);
            painter->setBrush(fill);
            QColor edge = combo->palette.color(QPalette::Mid);
            if (combo->state & State_HasFocus)
                edge = combo->palette.color(QPalette::Highlight);
            painter->setPen(QPen(edge, line));
            painter->drawRoundedRect(box, 6, 6);
            // A chevron pointing down, in the secondary text colour.
            const QRect arrow = subControlRect(CC_ComboBox, combo, SC_ComboBoxArrow, widget);
            const QPointF centre = QRectF(arrow).center();
            QPainterPath chevron;
            chevron.moveTo(centre.x() - 3.5, centre.y() - 1.5);
            chevron.lineTo(centre.x(), centre.y() + 2);
            chevron.lineTo(centre.x() + 3.5, centre.y() - 1.5);
            QColor ink =
                combo->palette.color(enabled ? QPalette::Active : QPalette::Disabled, QPalette::Text);
            ink.setAlphaF(0.7f);
            painter->setPen(QPen(ink, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter->setBrush(Qt::NoBrush);
            painter->drawPath(chevron);
            painter->restore();
            return;
        }
    }
    QProxyStyle::drawComplexControl(control, option, painter, widget);
}
