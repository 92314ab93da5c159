/*
 * Paints one starter card and connects its buttons to the download manager. Small private widgets
 * fit the name, badges and blurb to the fixed card width by measuring their text. The card stores
 * no download state: showJobState() asks the manager for the repository's task at construction and
 * on each tasksChanged, then shows either Download or the failure with Retry. Separately, enter
 * and leave events animate hoverStrength, and each step repaints the outline with the colour and
 * width derived from it.
 */
#include "Views/Chat/StarterCard.h"

#include "Concurrency/Async.h"
#include "DesignSystem/Motion.h"
#include "DesignSystem/OrvikTheme.h"
#include "Hub/DownloadManager.h"
#include "Models/LocalModel.h"
#include "Views/Chat/OnboardingRules.h"
#include "Views/Shared/BadgeGeometry.h"
#include "Views/Shared/InfoBadge.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/StyledButton.h"
#include "Views/Shared/VerdictBadge.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextLayout>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {

// The blurb: at most two lines of caption text, cut at the end of the second, and always two
// lines tall so that cards with short and long blurbs line up.
class BlurbText : public QWidget {
public:
    BlurbText(const QString& text, QWidget* parent) : QWidget(parent), m_text(text) {
        setObjectName(QStringLiteral("starterBlurb"));
        setAccessibleName(text);
        const QFontMetricsF metrics(OrvikTheme::caption());
        // Fixed from the font and not from the text, rounded up: a line spacing of 14.4 gives
        // 28.8, hence 29 px.
        setFixedHeight(int(std::ceil(metrics.lineSpacing() * StarterCard::kBlurbLines)));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

private:
    // Lays the text out only to learn where each line starts, then draws the pieces itself so that
    // the second can end in "…".
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QFont font = OrvikTheme::caption();
        const QFontMetricsF metrics(font);
        p.setFont(font);
        p.setPen(OrvikTheme::textSecondary.resolve(this));
        QTextLayout layout(m_text, font);
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        double y = 0;
        for (int i = 0; i < StarterCard::kBlurbLines; ++i) {
            QTextLine line = layout.createLine();
            // A short text runs out of lines early, and the rest of the height stays blank.
            if (!line.isValid())
                break;
            // The width must be set before textLength() is read, because it decides how much text
            // the line takes.
            line.setLineWidth(width());
            const bool last = i == StarterCard::kBlurbLines - 1;
            // The last line takes everything that remains (-1), not just what fits. With only the
            // fitting part, elidedText() would have nothing to cut and no "…" would show.
            const QString piece = m_text.mid(line.textStart(), last ? -1 : line.textLength());
            if (last) {
                // simplified() turns line breaks and runs of spaces into single spaces, so the
                // remainder is measured and drawn as one line.
                const QString shown = metrics.elidedText(piece.simplified(), Qt::ElideRight, width());
                p.drawText(QPointF(0, y + metrics.ascent()), shown);
            } else {
                // drawText() at a point expects the baseline, hence the ascent added to the line's
                // top.
                p.drawText(QPointF(0, y + metrics.ascent()), piece.trimmed());
            }
            y += metrics.lineSpacing();
        }
        layout.endLayout();
    }

    QString m_text;
};

// One line of text cut with "…" at the end when the card is too narrow for it.
class ElidedLine : public QWidget {
public:
    ElidedLine(const QString& text, const QFont& font, DynamicColor color, QWidget* parent)
        : QWidget(parent), m_text(text), m_font(font), m_color(color) {
        setObjectName(QStringLiteral("starterName"));
        setAccessibleName(text);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        const QFontMetricsF metrics(m_font);
        return {int(std::ceil(metrics.horizontalAdvance(m_text))), int(std::ceil(metrics.height()))};
    }
    // A zero minimum width lets the layout squeeze the line below its natural width; a long name
    // is then cut instead of pushing the verdict out.
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

private:
    // A name that is cut shows whole in its tooltip.
    void resizeEvent(QResizeEvent*) override {
        // The same measure decides whether the text is cut, so the tooltip is empty whenever the
        // name fits.
        setToolTip(QFontMetricsF(m_font).horizontalAdvance(m_text) > width() ? m_text : QString());
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setFont(m_font);
        p.setPen(m_color.resolve(this));
        const QFontMetricsF metrics(m_font);
        p.drawText(QRectF(rect()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   metrics.elidedText(m_text, Qt::ElideRight, width()));
    }
    QString m_text;
    QFont m_font;
    DynamicColor m_color;
};

// An info badge that gives way when the three do not fit the card: its text is cut with "…".
class FittingInfoBadge : public InfoBadge {
public:
    FittingInfoBadge(const QString& text, QWidget* parent) : InfoBadge(text, parent) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    // The smallest badge still has room for the "…" alone, which lets a layout shrink it below its
    // full text.
    QSize minimumSizeHint() const override {
        return BadgeGeometry::size(OrvikTheme::caption(), QStringLiteral("…"));
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        InfoBadge::resizeEvent(event);
        setToolTip(width() < sizeHint().width() ? text() : QString());
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QSize natural = sizeHint();
        // The capsule keeps its natural height, centred, and never grows past its natural width;
        // spare width stays empty on the right.
        const QRectF shape(0, (height() - natural.height()) / 2.0, std::min(width(), natural.width()),
                           natural.height());
        p.fillPath(BadgeGeometry::capsule(shape), OrvikTheme::surfaceSecondary.resolve(this));
        const double line = OrvikTheme::Spacing::hairline;
        p.setPen(QPen(OrvikTheme::border.resolve(this), line));
        // A stroke is centred on its path, so moving the path in by half the line keeps the border
        // within the fill.
        p.drawPath(BadgeGeometry::capsule(shape.adjusted(line / 2, line / 2, -line / 2, -line / 2)));
        const QFont font = OrvikTheme::caption();
        p.setFont(font);
        p.setPen(OrvikTheme::textSecondary.resolve(this));
        const double room = shape.width() - 2 * BadgeGeometry::paddingX;
        // Half a pixel of tolerance: text that exceeds the room by no more than that is still
        // drawn whole.
        p.drawText(shape, Qt::AlignCenter | Qt::TextSingleLine,
                   QFontMetricsF(font).elidedText(text(), Qt::ElideRight, room + 0.5));
    }
};

// The badges side by side, 4 px apart. When they do not fit, the last (the size, always short)
// stays whole and the widest of the others give way first, down to a common width.
class BadgeRow : public QWidget {
public:
    static constexpr int kSpacing = 4;

    explicit BadgeRow(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("starterBadges"));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // Order matters: the badge added last is the one that resizeEvent() keeps at full width.
    void add(QWidget* badge) {
        badge->setParent(this);
        m_badges.append(badge);
        updateGeometry();
    }
    QSize sizeHint() const override {
        int width = 0;
        int height = 0;
        for (const QWidget* badge : m_badges) {
            width += badge->sizeHint().width();
            height = std::max(height, badge->sizeHint().height());
        }
        // Gaps lie only between badges, so three badges add 8 px, and an empty row adds none.
        width += kSpacing * std::max<int>(0, int(m_badges.size()) - 1);
        return {width, height};
    }
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

private:
    // The row has no layout, so the badges get their positions here. Worked example: in a 158 px
    // row with badges of 40, 90 and 50, the room for the first two is 158 - 8 - 50 = 100. The cap
    // falls from 90 to 60, where 40 + 60 fits, and the badges start at 0, 44 and 108.
    void resizeEvent(QResizeEvent*) override {
        QList<int> widths;
        for (const QWidget* badge : m_badges)
            widths.append(badge->sizeHint().width());
        if (widths.isEmpty())
            return;
        const int room = width() - kSpacing * std::max<int>(0, int(m_badges.size()) - 1) - widths.last();
        // The largest cap under which the others' capped widths fit the room.
        int cap = *std::max_element(widths.begin(), widths.end());
        auto total = [&](int limit) {
            int sum = 0;
            for (qsizetype i = 0; i + 1 < widths.size(); ++i)
                sum += std::min(widths[i], limit);
            return sum;
        };
        // The room can be negative when the last badge alone overfills the row; the check against
        // 0 ends the search then, and the others get no width.
        while (cap > 0 && total(cap) > room)
            --cap;
        int x = 0;
        for (qsizetype i = 0; i < m_badges.size(); ++i) {
            const int w = i + 1 == m_badges.size() ? widths[i] : std::min(widths[i], cap);
            m_badges[i]->setGeometry(x, 0, w, height());
            x += w + kSpacing;
        }
    }
    QList<QWidget*> m_badges;
};

} // namespace

// The initialisers after m_model read the member, since the parameter has been moved from. m_model
// must therefore stay declared ahead of the widgets built from it.
StarterCard::StarterCard(DownloadManager* downloads, CatalogModel model, quint64 physicalMemory,
                         QWidget* parent)
    : QWidget(parent), m_downloads(downloads), m_model(std::move(model)),
      m_name(new ElidedLine(shortModelName(m_model.repoID), OrvikTheme::bodyEmphasis(),
                            OrvikTheme::textPrimary, this)),
      m_verdict(new VerdictBadge(m_model.verdict(physicalMemory), this)),
      m_blurb(new BlurbText(m_model.blurb, this)),
      m_download(new StyledButton(StyledButton::Style::prominent, QStringLiteral("Download"),
                                  StyledButton::Metrics{OrvikTheme::bodyEmphasis(), 0, 6, 0, 6}, this)),
      m_failure(new PlainLabel(
          QString(), OrvikTheme::caption(), [] { return OrvikTheme::danger; }, this)),
      m_retry(new StyledButton(StyledButton::Style::bordered, QStringLiteral("Retry"),
                               StyledButton::Metrics{OrvikTheme::bodyEmphasis(), 0, 6, 0, 6}, this)) {
    setObjectName(QStringLiteral("starterCard"));
    setFixedWidth(kWidth);
    setAttribute(Qt::WA_Hover);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(kSpacing);
    auto* top = new QHBoxLayout;
    top->setSpacing(kSpacing);
    // The stretch gives the name whatever width the verdict leaves.
    top->addWidget(m_name, 1);
    top->addWidget(m_verdict, 0, Qt::AlignVCenter);
    column->addLayout(top);

    auto* badges = new BadgeRow(this);
    // The size comes last because BadgeRow never shortens its last badge.
    for (const QString& text : {m_model.params, m_model.quant, OnboardingRules::sizeText(m_model.sizeGB)}) {
        auto* badge = new FittingInfoBadge(text, badges);
        m_badges.append(badge);
        badges->add(badge);
    }
    column->addWidget(badges);
    column->addWidget(m_blurb);

    m_download->setObjectName(QStringLiteral("downloadButton"));
    m_download->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(m_download);
    connect(m_download, &QAbstractButton::clicked, this, &StarterCard::download);

    m_failure->setObjectName(QStringLiteral("failureLabel"));
    m_failure->setWordWrap(true);
    column->addWidget(m_failure);
    m_retry->setObjectName(QStringLiteral("retryButton"));
    m_retry->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(m_retry);
    // Retry resumes the manager's existing job, whereas Download starts one through download().
    connect(m_retry, &QAbstractButton::clicked, this, [this] { m_downloads->resume(m_model.repoID); });
    connect(m_downloads, &DownloadManager::tasksChanged, this, &StarterCard::showJobState);
    // The job may already have failed before this card was created, so the state is read once
    // without waiting for a signal.
    showJobState();
}

// Only a failed job changes the card; with no job, or one in any other state, Download stays
// visible. Hidden widgets take no room in the column, so the two sets share one place.
void StarterCard::showJobState() {
    const std::optional<DownloadTask> job = m_downloads->task(m_model.repoID);
    const bool failed = job && job->state == DownloadTask::State::failed;
    // The text is written only on failure, and a failure without a description gets the general
    // sentence.
    if (failed)
        m_failure->setText(job->errorDescription.value_or(QStringLiteral("The download failed.")));
    m_failure->setVisible(failed);
    m_retry->setVisible(failed);
    m_download->setVisible(!failed);
}

void StarterCard::download() {
    QPointer<DownloadManager> downloads(m_downloads);
    const QString repoID = m_model.repoID;
    // The task captures the repository id by value and not the card, so the card may be deleted
    // before it runs. The manager is held by a QPointer and checked because it too may be gone by
    // then.
    spawnDetached(downloads, [downloads, repoID]() -> QCoro::Task<> {
        if (downloads)
            co_await downloads->download(repoID);
    });
}

void StarterCard::enterEvent(QEnterEvent* event) {
    QWidget::enterEvent(event);
    setHovering(true);
}

void StarterCard::leaveEvent(QEvent* event) {
    QWidget::leaveEvent(event);
    setHovering(false);
}

void StarterCard::setHovering(bool hovering) {
    // Repeated reports of the same state stop here, so a running animation is not started over.
    if (hovering == m_hovering)
        return;
    m_hovering = hovering;
    // The string names the Q_PROPERTY in the header, and the two must change together. m_hovering
    // switches at once, while the strength follows gradually.
    Motion::animate(this, "hoverStrength", hovering ? 1.0 : 0.0, Motion::hover());
}

void StarterCard::setHoverStrength(double strength) {
    m_hoverStrength = strength;
    update();
}

// Blends each channel, alpha included, from the border colour to the accent at 40 % opacity. With
// an opaque border, a strength of 0.5 gives an alpha of 1 + (0.4 - 1) * 0.5 = 0.7. The result lies
// between the two colours only while the strength stays within 0 to 1.
QColor StarterCard::outlineColor() const {
    const QColor rest = OrvikTheme::border.resolve(this);
    QColor accent = OrvikTheme::accent().resolve(this);
    accent.setAlphaF(0.4f);
    const double s = m_hoverStrength;
    auto mix = [s](double a, double b) {
        return a + (b - a) * s;
    };
    return QColor::fromRgbF(
        float(mix(rest.redF(), accent.redF())), float(mix(rest.greenF(), accent.greenF())),
        float(mix(rest.blueF(), accent.blueF())), float(mix(rest.alphaF(), accent.alphaF())));
}

double StarterCard::outlineWidth() const {
    return OrvikTheme::Spacing::hairline + (1.0 - OrvikTheme::Spacing::hairline) * m_hoverStrength;
}

void StarterCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Half the current stroke width, so the outline's outer edge stays on the card's edge as it
    // thickens. At 1 px the path of the 190 px card is 189 px wide.
    const double inset = outlineWidth() / 2;
    const QRectF shape = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    QPainterPath path;
    path.addRoundedRect(shape, kRadius, kRadius);
    p.fillPath(path, OrvikTheme::surface.resolve(this));
    p.setPen(QPen(outlineColor(), outlineWidth()));
    p.drawPath(path);
}
