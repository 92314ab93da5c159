/*
 * Keeps a sideways scrolling row of job cards in step with the download manager. Each tasksChanged
 * signal leads to refresh, which takes the jobs that belong in the drawer, retires the cards of
 * the others, and updates, creates or moves the rest by repository id. The buttons on a card only
 * call the manager; the card itself changes when refresh hands it the job again through setJob.
 * The scroll bar of the strip is hidden but still holds the range and position, which the wheel
 * handling changes and the painted position bar reads.
 */
#include "Views/Library/DownloadsDrawer.h"

#include "DesignSystem/OrvikTheme.h"
#include "Hub/DownloadManager.h"
#include "Views/Library/LibraryPieces.h"
#include "Views/Library/LibraryRules.h"
#include "Views/Shared/PressableButton.h"
#include "Views/Shared/ProgressBar.h"
#include "Views/Shared/Separator.h"

#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

constexpr int kCardPadding = 8;
constexpr int kCardSpacing = 8;
constexpr double kCardRadius = 6;
constexpr int kBarWidth = 140;
constexpr int kRowPadding = 12;
constexpr int kRowSpacing = 12;
constexpr double kSymbolSize = 10;

QFont nameFont() {
    QFont f = OrvikTheme::caption();
    f.setWeight(QFont::Medium);
    return f;
}

// Shared look of both card buttons. The state button passes an empty symbol, since setJob picks
// the real one from the job.
PressableButton* symbolButton(const QString& name, const QString& symbol, QWidget* parent) {
    auto* b = new PressableButton(parent);
    b->setObjectName(name);
    b->setSymbol(symbol, kSymbolSize, 2.5);
    b->setForeground([] { return OrvikTheme::textSecondary; });
    // The drawer's height calculation counts on this 18 px as the least height of a card's
    // content.
    b->setFixedSize(18, 18);
    return b;
}

} // namespace

DownloadJobCard::DownloadJobCard(DownloadManager* downloads, const DownloadTask& job, QWidget* parent)
    : QWidget(parent), m_downloads(downloads), m_repoID(job.repoID),
      m_name(new ElidedLabel(
          shortModelName(job.repoID), nameFont(), [] { return OrvikTheme::textPrimary; }, this)),
      m_progress(new ProgressBar(ProgressBar::Change::jump, this)),
      m_state(symbolButton(QStringLiteral("jobState"), {}, this)),
      m_cancel(symbolButton(QStringLiteral("jobCancel"), QStringLiteral("xmark"), this)) {
    setObjectName(QStringLiteral("downloadJobCard"));
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_name->setObjectName(QStringLiteral("jobName"));
    // A long name is cut to the width of its bar, so the cards keep one width.
    m_name->setMaximumWidth(kBarWidth);
    m_progress->setObjectName(QStringLiteral("jobProgress"));
    // The bar's fixed width also sets the width of the column, so a short name does not make the
    // card narrower.
    m_progress->setFixedWidth(kBarWidth);
    // These 4 px and the spacing of 2 below are repeated in the drawer's card height; change them
    // together.
    m_progress->setFixedHeight(4);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding);
    layout->setSpacing(kCardSpacing);
    auto* facts = new QVBoxLayout;
    facts->setSpacing(2);
    facts->addWidget(m_name);
    facts->addWidget(m_progress);
    layout->addLayout(facts);
    layout->addWidget(m_state, 0, Qt::AlignVCenter);
    layout->addWidget(m_cancel, 0, Qt::AlignVCenter);

    // The manager's calls are synchronous; a call may drop this card's job (cancel), after which
    // the drawer removes the card later, never inside its own click.
    connect(m_state, &QAbstractButton::clicked, this, [this] {
        // The action is chosen at click time from the last state given to setJob, so one
        // connection serves both pause and resume.
        switch (LibraryRules::jobButton(m_jobState)) {
        case LibraryRules::JobButton::pause:
            m_downloads->pause(m_repoID);
            break;
        case LibraryRules::JobButton::resume:
            m_downloads->resume(m_repoID);
            break;
        case LibraryRules::JobButton::none:
            break;
        }
    });
    connect(m_cancel, &QAbstractButton::clicked, this, [this] { m_downloads->cancel(m_repoID); });
    // Comes last because it sets the symbol, the name and the visibility of buttons that must
    // exist by then.
    setJob(job);
}

// Brings the card up to date with a newer copy of its job. The repository id is not taken over: a
// card belongs to one repository for life, and its buttons act on the id given at construction.
void DownloadJobCard::setJob(const DownloadTask& job) {
    m_jobState = job.state;
    m_progress->setValue(LibraryRules::jobFraction(job));
    switch (LibraryRules::jobButton(job.state)) {
    case LibraryRules::JobButton::pause:
        m_state->setSymbol(QStringLiteral("pause.fill"), kSymbolSize);
        m_state->setAccessibleName(QStringLiteral("Pause"));
        m_state->show();
        break;
    case LibraryRules::JobButton::resume:
        m_state->setSymbol(QStringLiteral("play.fill"), kSymbolSize);
        m_state->setAccessibleName(QStringLiteral("Resume"));
        m_state->show();
        break;
    case LibraryRules::JobButton::none:
        m_state->hide();
        break;
    }
}

void DownloadJobCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const double line = OrvikTheme::Spacing::hairline;
    // The pen is two hairlines wide and centred on the path, so an inset of one hairline puts the
    // outer edge of the stroke on the widget's edge instead of letting it be clipped.
    const QRectF box = QRectF(rect()).adjusted(line, line, -line, -line);
    p.setBrush(OrvikTheme::surface.resolve(this));
    p.setPen(QPen(OrvikTheme::border.resolve(this), line * 2));
    p.drawRoundedRect(box, kCardRadius, kCardRadius);
}

namespace {

// Where the strip stands: a thumb as wide as the visible share, on a faint track.
class PositionBar : public QWidget {
public:
    PositionBar(QScrollBar* bar, QWidget* parent) : QWidget(parent), m_bar(bar) {
        setObjectName(QStringLiteral("drawerPosition"));
        // The bar only shows a position and cannot be dragged; mouse events pass through to what
        // lies beneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // Range plus page step is the full width of the strip. With a range of 0 to 600 and a page
        // step of 400 the total is 1000, so a bar 376 px wide gets a thumb of 376 * 400 / 1000 =
        // 150.4 px. At value 300 the thumb starts halfway along the free space, at 225.6 * 300 /
        // 600 = 112.8 px.
        const double total = double(m_bar->maximum() - m_bar->minimum() + m_bar->pageStep());
        if (total <= 0)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        const double radius = height() / 2.0;
        QColor track = OrvikTheme::textTertiary.resolve(this);
        track.setAlphaF(0.15f);
        p.setBrush(track);
        p.drawRoundedRect(QRectF(rect()), radius, radius);
        // The thumb never gets narrower than four times its height, so it stays visible in a very
        // long strip.
        const double thumbWidth = std::max<double>(height() * 4, width() * m_bar->pageStep() / total);
        // A strip that fits has a range of 0; the floor of 1 keeps the division below defined.
        const double range = std::max(1, m_bar->maximum() - m_bar->minimum());
        const double x = (width() - thumbWidth) * (m_bar->value() - m_bar->minimum()) / range;
        QColor thumb = OrvikTheme::textTertiary.resolve(this);
        thumb.setAlphaF(0.6f);
        p.setBrush(thumb);
        p.drawRoundedRect(QRectF(x, 0, thumbWidth, height()), radius, radius);
    }

private:
    QScrollBar* m_bar;
};

constexpr int kPositionHeight = 4;

} // namespace

// The row is made without a parent because setWidget later hands it to the scroll area, which then
// owns it. The scroll area has to exist before the position bar, which takes its scroll bar.
DownloadsDrawer::DownloadsDrawer(DownloadManager* downloads, QWidget* parent)
    : QWidget(parent), m_downloads(downloads), m_scroll(new QScrollArea(this)), m_row(new QWidget),
      m_rowLayout(new QHBoxLayout(m_row)),
      m_position(new PositionBar(m_scroll->horizontalScrollBar(), this)) {
    setObjectName(QStringLiteral("downloadsDrawer"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(new Separator(Qt::Horizontal, Separator::Weight::full, this));
    layout->addWidget(m_scroll);

    m_rowLayout->setContentsMargins(kRowPadding, kRowPadding, kRowPadding, kRowPadding);
    m_rowLayout->setSpacing(kRowSpacing);
    // The stretch stays the last item: it takes up the spare width so the cards keep to the left,
    // and refresh inserts each card ahead of it.
    m_rowLayout->addStretch(1);
    m_row->setAutoFillBackground(false);
    m_scroll->setObjectName(QStringLiteral("drawerScroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    // Hiding the scroll bar does not switch it off; its range and value still drive the scrolling
    // and the position bar.
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    m_scroll->setWidget(m_row);
    m_scroll->viewport()->setAutoFillBackground(false);

    // As tall as one row of cards and its padding, with or without cards.
    const int nameHeight = int(std::ceil(QFontMetricsF(nameFont()).height()));
    // The content is as tall as the larger of the name, gap and bar together or the 18 px buttons.
    // A name 15 px high gives 16 + max(21, 18) = 37, and the row padding of 24 makes the strip 61
    // px.
    const int cardHeight = 2 * kCardPadding + std::max(nameHeight + 2 + 4, 18);
    m_scroll->setFixedHeight(cardHeight + 2 * kRowPadding);

    // The strip scrolls only sideways, so a vertical wheel (most mice have no other) moves it too.
    m_scroll->viewport()->installEventFilter(this);
    QScrollBar* bar = m_scroll->horizontalScrollBar();
    // The range changes when cards come or go as well as when the window is resized, so this
    // signal also decides whether the position bar shows.
    connect(bar, &QScrollBar::rangeChanged, this, &DownloadsDrawer::placePositionBar);
    connect(bar, &QScrollBar::valueChanged, m_position, qOverload<>(&QWidget::update));
    placePositionBar();

    connect(m_downloads, &DownloadManager::tasksChanged, this, &DownloadsDrawer::refresh);
    // Jobs may exist before the drawer does, and no signal would announce them.
    refresh();
}

bool DownloadsDrawer::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_scroll->viewport() && event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        const QPoint angle = wheel->angleDelta();
        const QPoint pixels = wheel->pixelDelta();
        // The larger of the two directions moves the strip; a touchpad's pixels are taken as they come.
        const int along = std::abs(angle.y()) > std::abs(angle.x()) ? angle.y() : angle.x();
        const int pixelAlong = std::abs(pixels.y()) > std::abs(pixels.x()) ? pixels.y() : pixels.x();
        QScrollBar* bar = m_scroll->horizontalScrollBar();
        // Multiplying before dividing keeps small wheel angles from being cut to 0 too early. One
        // notch of 120 with a single step of 20 moves 120 * 3 * 20 / 120 = 60 px.
        const int step = pixelAlong != 0 ? pixelAlong : along * 3 * bar->singleStep() / 120;
        // Turning the wheel up gives a positive step and moves toward the start; the scroll bar
        // itself holds the value within its range.
        bar->setValue(bar->value() - step);
        wheel->accept();
        // The event ends here even when the strip is already at its end, so the scroll area does
        // not handle it a second time.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void DownloadsDrawer::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placePositionBar();
}

void DownloadsDrawer::placePositionBar() {
    // In the row's bottom padding, under the cards, as wide as the row inside its padding.
    const QRect area = m_scroll->geometry();
    // QRect's bottom is the last row inside the rectangle, hence the + 1. With a padding of 12 and
    // a height of 4 the bar starts 8 px above the lower edge, leaving 4 px free above and below
    // it.
    m_position->setGeometry(area.left() + kRowPadding,
                            area.bottom() + 1 - (kRowPadding + kPositionHeight) / 2,
                            std::max(0, area.width() - 2 * kRowPadding), kPositionHeight);
    m_position->setVisible(m_scroll->horizontalScrollBar()->maximum() > 0);
    // The bar is a sibling of the scroll area and overlaps it, so it has to be on top to be seen.
    m_position->raise();
    m_position->update();
}

// Reads the order from the layout, because the hash of cards has none. The stretch has no widget,
// so the cast gives null and it is skipped.
QList<DownloadJobCard*> DownloadsDrawer::cards() const {
    QList<DownloadJobCard*> shown;
    for (int i = 0; i < m_rowLayout->count(); ++i)
        if (auto* card = qobject_cast<DownloadJobCard*>(m_rowLayout->itemAt(i)->widget()))
            shown.append(card);
    return shown;
}

// Matches the cards to the jobs in two passes. Cards without a job leave the layout first, so that
// in the second pass a job's index is also its card's place in the row.
void DownloadsDrawer::refresh() {
    const QList<DownloadTask> jobs = LibraryRules::drawerJobs(m_downloads->tasks());
    QSet<QString> listed;
    for (const DownloadTask& job : jobs)
        listed.insert(job.repoID);
    // A card whose job has left goes later: the call that dropped the job may come from its own
    // cancel button.
    for (auto it = m_cards.begin(); it != m_cards.end();) {
        if (listed.contains(it.key())) {
            ++it;
            continue;
        }
        m_rowLayout->removeWidget(it.value());
        it.value()->hide();
        it.value()->deleteLater();
        // The entry goes at once although the card is deleted later; if the same repository is
        // queued again in between, it gets a new card and not the dying one.
        it = m_cards.erase(it);
    }
    for (int i = 0; i < jobs.size(); ++i) {
        const DownloadTask& job = jobs[i];
        DownloadJobCard* card = m_cards.value(job.repoID);
        if (!card) {
            card = new DownloadJobCard(m_downloads, job, m_row);
            m_cards.insert(job.repoID, card);
        } else {
            card->setJob(job);
        }
        // A new card has index -1 and takes this path too. For a row of A, B and jobs in the order
        // B, A, the first round moves B to 0, which leaves A at 1 with nothing to do.
        if (m_rowLayout->indexOf(card) != i) {
            m_rowLayout->removeWidget(card);
            m_rowLayout->insertWidget(i, card);
        }
        // A child created after its parent is on screen stays hidden until it is shown explicitly.
        card->show();
    }
}

void DownloadsDrawer::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), OrvikTheme::background.resolve(this));
}
