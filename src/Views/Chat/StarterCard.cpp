#include "Views/Chat/StarterCard.h"

#include "Concurrency/Async.h"
#include "DesignSystem/Motion.h"
#include "DesignSystem/OrvikTheme.h"
#include "Hub/DownloadManager.h"
#include "Models/LocalModel.h"
#include "ViewModels/AppModel.h"
#include "Views/Chat/OnboardingRules.h"
#include "Views/Chat/ProminentButton.h"
#include "Views/Shared/InfoBadge.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/VerdictBadge.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTextLayout>
#include <QVBoxLayout>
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
        setFixedHeight(int(std::ceil(metrics.lineSpacing() * StarterCard::kBlurbLines)));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

private:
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
            if (!line.isValid())
                break;
            line.setLineWidth(width());
            const bool last = i == StarterCard::kBlurbLines - 1;
            const QString piece = m_text.mid(line.textStart(), last ? -1 : line.textLength());
            if (last) {
                const QString shown = metrics.elidedText(piece.simplified(), Qt::ElideRight, width());
                p.drawText(QPointF(0, y + metrics.ascent()), shown);
            } else {
                p.drawText(QPointF(0, y + metrics.ascent()), piece.trimmed());
            }
            y += metrics.lineSpacing();
        }
        layout.endLayout();
    }

    QString m_text;
};

} // namespace

StarterCard::StarterCard(AppModel* app, CatalogModel model, quint64 physicalMemory, QWidget* parent)
    : QWidget(parent), m_app(app), m_model(std::move(model)),
      m_name(new PlainLabel(
          shortModelName(m_model.repoID), OrvikTheme::bodyEmphasis(), [] { return OrvikTheme::textPrimary; },
          this)),
      m_verdict(new VerdictBadge(m_model.verdict(physicalMemory), this)),
      m_blurb(new BlurbText(m_model.blurb, this)),
      m_download(new ProminentButton(QStringLiteral("Download"), OrvikTheme::bodyEmphasis(), 0, 6, 6, this)) {
    setObjectName(QStringLiteral("starterCard"));
    setFixedWidth(kWidth);
    setAttribute(Qt::WA_Hover);
    m_name->setObjectName(QStringLiteral("starterName"));
    m_name->setMinimumWidth(0);
    m_name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    column->setSpacing(kSpacing);
    auto* top = new QHBoxLayout;
    top->setSpacing(kSpacing);
    top->addWidget(m_name, 1);
    top->addWidget(m_verdict, 0, Qt::AlignVCenter);
    column->addLayout(top);

    auto* badges = new QHBoxLayout;
    badges->setSpacing(4);
    for (const QString& text : {m_model.params, m_model.quant, OnboardingRules::sizeText(m_model.sizeGB)}) {
        auto* badge = new InfoBadge(text, this);
        m_badges.append(badge);
        badges->addWidget(badge);
    }
    badges->addStretch();
    column->addLayout(badges);
    column->addWidget(m_blurb);

    m_download->setObjectName(QStringLiteral("downloadButton"));
    m_download->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(m_download);
    connect(m_download, &QAbstractButton::clicked, this, &StarterCard::download);
}

void StarterCard::download() {
    QPointer<DownloadManager> downloads(m_app->downloads());
    const QString repoID = m_model.repoID;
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
    if (hovering == m_hovering)
        return;
    m_hovering = hovering;
    Motion::animate(this, "hoverStrength", hovering ? 1.0 : 0.0, Motion::hover());
}

void StarterCard::setHoverStrength(double strength) {
    m_hoverStrength = strength;
    update();
}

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
    const double inset = outlineWidth() / 2;
    const QRectF shape = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    QPainterPath path;
    path.addRoundedRect(shape, kRadius, kRadius);
    p.fillPath(path, OrvikTheme::surface.resolve(this));
    p.setPen(QPen(outlineColor(), outlineWidth()));
    p.drawPath(path);
}
