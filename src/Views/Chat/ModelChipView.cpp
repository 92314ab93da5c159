/*
 * Draws the model chip and opens and closes its switcher popover. look() derives the chip's
 * appearance from the engine state and the model store each time it is asked, so sizing and
 * painting work from the same rules and no label is cached. Engine and store signals go through
 * refresh(), which runs the spinner and requests a new size and a repaint. Opening and closing go
 * through setShowSwitcher(), whether they come from a click, the menu command, a change of
 * conversation or the popover itself.
 */
#include "Views/Chat/ModelChipView.h"

#include "DesignSystem/Icons.h"
#include "DesignSystem/Motion.h"
#include "DesignSystem/OrvikTheme.h"
#include "Hub/ModelStore.h"
#include "ViewModels/AppModel.h"
#include "Views/Chat/ModelSwitcherPopover.h"
#include "Views/Shared/AppNotifications.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <cmath>

ModelSwitcherPopover* ModelChipView::switcher() const {
    return m_switcher.data();
}

ModelChipView::ModelChipView(AppModel* app, QUuid conversationID, QWidget* parent)
    : PressableButton(parent), m_app(app), m_conversationID(conversationID),
      m_physicalMemory([] { return MemoryAdvisor::physicalMemoryBytes(); }), m_spin(new QTimer(this)) {
    setObjectName(QStringLiteral("modelChip"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Twelve degrees every 33 ms makes a full turn in 30 ticks, about one second.
    m_spin->setInterval(33);
    connect(m_spin, &QTimer::timeout, this, [this] {
        m_spinAngle = (m_spinAngle + 12) % 360;
        update();
    });
    connect(this, &QAbstractButton::clicked, this, [this] { setShowSwitcher(!m_showSwitcher); });
    // Only engine changes fade the label in; a change in the list of models updates the chip
    // without animation.
    connect(m_app, &AppModel::engineStateChanged, this, [this] { refresh(true); });
    connect(m_app->store(), &ModelStore::modelsChanged, this, [this] { refresh(false); });
    // The menu command reaches the chip of the window it is meant for; a hidden one (another page)
    // stays closed.
    connect(&AppNotifications::shared(), &AppNotifications::orvikOpenModelSwitcher, this,
            [this](QWidget* window) {
                if (isVisible() && AppNotifications::reaches(this, window))
                    setShowSwitcher(true);
            });
    refresh(false);
}

void ModelChipView::setConversationID(const QUuid& conversationID) {
    m_conversationID = conversationID;
    // A switcher opened for the previous conversation would record a pick on it.
    setShowSwitcher(false);
}

void ModelChipView::setPhysicalMemorySource(std::function<quint64()> source) {
    m_physicalMemory = std::move(source);
}

// An unloaded engine has no model to look up, so the store is asked only in the other states.
ModelChipRules::ChipLook ModelChipView::look() const {
    const EngineState state = m_app->engineState();
    return ModelChipRules::chipLook(state, !m_app->store()->models().isEmpty(),
                                    state.isUnloaded() ? std::nullopt
                                                       : m_app->store()->model(state.repoID()));
}

QFont ModelChipView::textFont() const {
    switch (look().style) {
    case ModelChipRules::TextStyle::caption:
        return OrvikTheme::caption();
    case ModelChipRules::TextStyle::bodyEmphasis:
        return OrvikTheme::bodyEmphasis();
    case ModelChipRules::TextStyle::body:
        break;
    }
    return OrvikTheme::body();
}

// With motion turned off the timer stays stopped and the spinner is drawn at a fixed angle. The
// size is requested again because the label's width and the indicator's differ between states.
void ModelChipView::refresh(bool animated) {
    const bool loading = m_app->engineState().isLoading();
    if (loading && Motion::enabled())
        m_spin->start();
    else
        m_spin->stop();
    updateGeometry();
    if (animated) {
        // The new label settles in with the chip's spring.
        m_labelOpacity = 0;
        Motion::animate(this, "labelOpacity", 1.0, Motion::disclosureSpring());
    }
    update();
}

void ModelChipView::setLabelOpacity(double opacity) {
    m_labelOpacity = opacity;
    update();
}

// The early return also ends the loop between chip and popover: the flag is changed before
// anything is closed, so a dismissal that reports back here finds nothing left to do.
void ModelChipView::setShowSwitcher(bool show) {
    if (show == m_showSwitcher)
        return;
    m_showSwitcher = show;
    if (show) {
        auto* switcher = new ModelSwitcherPopover(m_app, m_conversationID, m_physicalMemory, this);
        m_switcher = switcher;
        connect(switcher, &ModelSwitcherPopover::dismissed, this, [this, switcher] {
            // Deletion is deferred because this runs inside a signal of the popover itself.
            switcher->deleteLater();
            // Cleared before the call below, so when the popover was dismissed on its own,
            // setShowSwitcher(false) does not close it a second time and only updates the flag and
            // emits the signal.
            if (m_switcher == switcher)
                m_switcher = nullptr;
            setShowSwitcher(false);
        });
        switcher->popUp(this);
    } else if (ModelSwitcherPopover* open = m_switcher.data()) {
        m_switcher = nullptr;
        open->close();
    }
    Q_EMIT showSwitcherChanged(show);
}

// Adds up the same parts, in the same order, as paintLabel() steps through; a change to one must
// be made in the other, or the text is cut short or leaves a gap. Rounding up keeps fractional
// text widths from losing their last pixel.
QSize ModelChipView::sizeHint() const {
    const ModelChipRules::ChipLook l = look();
    const QFontMetricsF text(textFont());
    const double indicator = l.indicator == ModelChipRules::Indicator::spinner ? kSpinner : kDot;
    const double width =
        kPaddingX + indicator + kSpacing + text.horizontalAdvance(l.text) + kSpacing + kChevron + kPaddingX;
    // The height of the body line, so the chip keeps its height across states.
    const double line = std::max(QFontMetricsF(OrvikTheme::body()).height(), text.height());
    return {int(std::ceil(width)), int(std::ceil(line + 2 * kPaddingY))};
}

void ModelChipView::paintBackground(QPainter& p, const QRectF& rect) {
    // A stroke is centred on its path, so the inset leaves room for the part that falls outside. A
    // radius of half the height makes the ends full half circles.
    const QRectF capsule = rect.adjusted(0.25, 0.25, -0.25, -0.25);
    const double radius = capsule.height() / 2;
    QPainterPath path;
    path.addRoundedRect(capsule, radius, radius);
    p.fillPath(path, OrvikTheme::surface.resolve(this));
    p.setPen(QPen(OrvikTheme::border.resolve(this), OrvikTheme::Spacing::hairline));
    p.drawPath(path);
}

void ModelChipView::paintLabel(QPainter& p, const QRectF& rect) {
    const ModelChipRules::ChipLook l = look();
    const QFont font = textFont();
    const QFontMetricsF metrics(font);
    const double midY = rect.center().y();
    double x = rect.left() + kPaddingX;
    p.save();
    // Multiplied rather than set, so an opacity already on the painter still counts; restore() at
    // the end puts it back.
    p.setOpacity(p.opacity() * m_labelOpacity);

    switch (l.indicator) {
    case ModelChipRules::Indicator::spinner: {
        // Inset by 1 px on each side, so the 1.5 px stroke, which reaches 0.75 px beyond the ring,
        // stays within the spinner's box.
        const QRectF ring(x + 1, midY - kSpinner / 2 + 1, kSpinner - 2, kSpinner - 2);
        QColor track = OrvikTheme::textTertiary.resolve(this);
        track.setAlphaF(0.35f);
        p.setPen(QPen(track, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(ring);
        p.setPen(QPen(OrvikTheme::textSecondary.resolve(this), 1.5, Qt::SolidLine, Qt::RoundCap));
        // drawArc() counts in sixteenths of a degree, anticlockwise from three o'clock, so the
        // negated angle makes the 100 degree arc turn clockwise. At an angle of 90 it starts at
        // six o'clock.
        p.drawArc(ring, -m_spinAngle * 16, 100 * 16);
        x += kSpinner;
        break;
    }
    case ModelChipRules::Indicator::readyDot:
    case ModelChipRules::Indicator::idleDot: {
        const DynamicColor dot = l.indicator == ModelChipRules::Indicator::readyDot
                                     ? OrvikTheme::success
                                     : OrvikTheme::textTertiary;
        p.setPen(Qt::NoPen);
        p.setBrush(dot.resolve(this));
        p.drawEllipse(QRectF(x, midY - kDot / 2, kDot, kDot));
        x += kDot;
        break;
    }
    }
    x += kSpacing;

    // The room for the chevron is taken off first, so a chip narrower than its hint shortens the
    // text and keeps the chevron. The lower bound stops the width from going negative.
    const double textWidth = std::max(0.0, rect.right() - kPaddingX - kChevron - kSpacing - x);
    p.setFont(font);
    p.setPen(l.color.resolve(this));
    // The extra pixel keeps a label that fits exactly from being elided through rounding.
    p.drawText(QRectF(x, rect.top(), textWidth + 1, rect.height()),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               metrics.elidedText(l.text, Qt::ElideRight, textWidth + 1));
    x += textWidth + kSpacing;
    // The chevron at 9 px, semibold.
    Icons::paint(p, QRectF(x, midY - kChevron / 2, kChevron, kChevron), QStringLiteral("chevron.down"),
                 OrvikTheme::textTertiary.resolve(this), 3.0);
    p.restore();
}
