#include "Views/Chat/OnboardingHeroView.h"

#include "DesignSystem/FloatingShadow.h"
#include "DesignSystem/Motion.h"
#include "DesignSystem/OrvikTheme.h"
#include "Services/MemoryAdvisor.h"
#include "Services/ModelCatalog.h"
#include "ViewModels/AppModel.h"
#include "Views/Chat/OnboardingRules.h"
#include "Views/Chat/StarterCard.h"
#include "Views/Shared/OrvikGlyph.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/PressableButton.h"
#include "Views/Shared/VerdictBadge.h"

#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

namespace {

constexpr double kGlyph = 56;
constexpr double kGlyphPadding = 20;
constexpr double kHeadingSpacing = 16;
constexpr double kCardSpacing = 16;
constexpr double kRowPadding = 24;
constexpr double kLineSpacing = 3.0375;

// The monogram on its 96 px accent-subtle tile.
class MonogramTile : public QWidget {
public:
    explicit MonogramTile(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("monogramTile"));
        const int side = int(kGlyph + 2 * kGlyphPadding);
        setFixedSize(side, side);
    }

private:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath tile;
        tile.addRoundedRect(QRectF(rect()), OrvikTheme::Radius::tile, OrvikTheme::Radius::tile);
        p.fillPath(tile, OrvikTheme::accentSubtle().resolve(this));
        OrvikGlyph::paint(p, QRectF(kGlyphPadding, kGlyphPadding, kGlyph, kGlyph),
                          OrvikTheme::accent().resolve(this));
    }
};

// Centred lines of body text with the hero's extra line spacing.
class MessageText : public QWidget {
public:
    explicit MessageText(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("heroMessage"));
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }
    void setText(const QString& text) {
        if (text == m_text)
            return;
        m_text = text;
        setAccessibleName(text);
        updateGeometry();
        update();
    }
    QString text() const { return m_text; }
    QSize sizeHint() const override {
        const QFontMetricsF metrics(OrvikTheme::body());
        const QStringList lines = m_text.split(QLatin1Char('\n'));
        double width = 0;
        for (const QString& line : lines)
            width = std::max(width, metrics.horizontalAdvance(line));
        const double height = lines.size() * metrics.height() + (lines.size() - 1) * kLineSpacing;
        return {int(std::ceil(width)), int(std::ceil(height))};
    }
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

private:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QFont font = OrvikTheme::body();
        const QFontMetricsF metrics(font);
        p.setFont(font);
        p.setPen(OrvikTheme::textSecondary.resolve(this));
        double y = 0;
        for (const QString& line : m_text.split(QLatin1Char('\n'))) {
            p.drawText(QRectF(0, y, width(), metrics.height()),
                       Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine, line);
            y += metrics.height() + kLineSpacing;
        }
    }
    QString m_text;
};

// The row of cards, centred; it neither wraps nor scrolls, so on a narrow window it overflows on
// both sides rather than widening the window. It draws the cards' floating shadows behind them.
class CardRow : public QWidget {
public:
    explicit CardRow(QWidget* parent) : QWidget(parent) {
        setObjectName(QStringLiteral("starterRow"));
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    }
    void setCards(const QList<StarterCard*>& cards) {
        m_cards = cards;
        updateGeometry();
        place();
    }
    QSize sizeHint() const override {
        const QMarginsF room = floatingShadowMargins();
        int width = int(2 * kRowPadding);
        int height = 0;
        for (qsizetype i = 0; i < m_cards.size(); ++i) {
            width += StarterCard::kWidth + (i > 0 ? int(kCardSpacing) : 0);
            height = std::max(height, m_cards[i]->sizeHint().height());
        }
        return {width, height + int(std::ceil(room.top() + room.bottom()))};
    }
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }

private:
    void resizeEvent(QResizeEvent*) override { place(); }
    void place() {
        const QMarginsF room = floatingShadowMargins();
        const int cardsWidth = sizeHint().width() - int(2 * kRowPadding);
        int x = (width() - cardsWidth) / 2;
        const int height = sizeHint().height() - int(std::ceil(room.top() + room.bottom()));
        for (StarterCard* card : m_cards) {
            card->setGeometry(x, int(std::ceil(room.top())), StarterCard::kWidth, height);
            x += StarterCard::kWidth + int(kCardSpacing);
        }
        update();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        for (StarterCard* card : m_cards)
            paintFloatingShadow(p, QRectF(card->geometry()), StarterCard::kRadius);
    }
    QList<StarterCard*> m_cards;
};

} // namespace

OnboardingHeroView::OnboardingHeroView(AppModel* app, QWidget* parent)
    : QWidget(parent), m_app(app), m_physicalMemory([] { return MemoryAdvisor::physicalMemoryBytes(); }),
      m_column(new QVBoxLayout(this)), m_title(new PlainLabel(
                                           QStringLiteral("Download your first model"), OrvikTheme::title(),
                                           [] { return OrvikTheme::textPrimary; }, this)),
      m_message(new MessageText(this)), m_row(new CardRow(this)), m_browse(new PressableButton(this)) {
    setObjectName(QStringLiteral("onboardingHero"));
    m_title->setObjectName(QStringLiteral("heroTitle"));
    m_title->setAlignment(Qt::AlignCenter);
    m_browse->setObjectName(QStringLiteral("browseButton"));
    m_browse->setText(QStringLiteral("Browse all models in the Library"));
    m_browse->setLabelFont(OrvikTheme::body());
    m_browse->setForeground([] { return OrvikTheme::accent(); });
    connect(m_browse, &QAbstractButton::clicked, this,
            [this] { m_app->setRoute(AppModel::DetailRoute::library); });

    // The cards' shadows reach past them: the spacing around the row leaves that room out.
    const QMarginsF room = floatingShadowMargins();
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    m_column->addStretch(1);
    m_column->addWidget(new MonogramTile(this), 0, Qt::AlignHCenter);
    m_column->addSpacing(int(kHeadingSpacing));
    m_column->addWidget(m_title);
    m_column->addSpacing(int(kHeadingSpacing));
    m_column->addWidget(m_message);
    m_column->addSpacing(kSpacing - int(std::ceil(room.top())));
    m_column->addWidget(m_row);
    m_column->addSpacing(kSpacing - int(std::ceil(room.bottom())));
    m_column->addWidget(m_browse, 0, Qt::AlignHCenter);
    m_column->addStretch(1);
    refresh();
}

void OnboardingHeroView::setPhysicalMemorySource(std::function<quint64()> source) {
    m_physicalMemory = std::move(source);
    refresh();
}

QString OnboardingHeroView::title() const {
    return m_title->text();
}

QString OnboardingHeroView::message() const {
    return static_cast<MessageText*>(m_message)->text();
}

void OnboardingHeroView::refresh() {
    const quint64 memory = m_physicalMemory();
    static_cast<MessageText*>(m_message)->setText(OnboardingRules::message(memory));
    const QList<CatalogModel> picks = ModelCatalog::starterPicks(kStarterCount, memory);
    // The same picks keep their cards (and a card its hover); other picks get new ones.
    bool same = picks.size() == m_cards.size();
    for (qsizetype i = 0; same && i < picks.size(); ++i)
        same = m_cards[i]->model() == picks[i] &&
               m_cards[i]->verdictBadge()->verdict() == picks[i].verdict(memory);
    if (same)
        return;
    qDeleteAll(m_cards);
    m_cards.clear();
    for (const CatalogModel& pick : picks) {
        auto* card = new StarterCard(m_app->downloads(), pick, memory, m_row);
        card->show();
        m_cards.append(card);
    }
    static_cast<CardRow*>(m_row)->setCards(m_cards);
}

void OnboardingHeroView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refresh();
    if (m_appeared)
        return;
    m_appeared = true;
    if (Motion::enabled()) {
        m_entrance = 0;
        auto* fade = new QGraphicsOpacityEffect(this);
        fade->setOpacity(0);
        setGraphicsEffect(fade);
        setEntrance(0);
    }
    Motion::animate(this, "entrance", 1.0, Motion::heroEntrance());
}

void OnboardingHeroView::setEntrance(double value) {
    m_entrance = value;
    // Rising into place: the content starts kRise below, the stretches above and below share the
    // extra top margin.
    const int offset = int(std::lround((1.0 - value) * kRise * 2));
    m_column->setContentsMargins(0, offset, 0, 0);
    if (auto* fade = qobject_cast<QGraphicsOpacityEffect*>(graphicsEffect())) {
        if (value >= 1.0)
            setGraphicsEffect(nullptr);
        else
            fade->setOpacity(value);
    }
}

void OnboardingHeroView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), OrvikTheme::background.resolve(this));
}
