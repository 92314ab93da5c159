#include "Views/Chat/ChatHeaderView.h"

#include "DesignSystem/Motion.h"
#include "DesignSystem/OrvikTheme.h"
#include "Engine/InferenceEngine.h"
#include "Platform/PlatformText.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/ChatController.h"
#include "Views/Chat/ConversationInfoPopover.h"
#include "Views/Chat/ModelChipView.h"
#include "Views/Shared/AppNotifications.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/PressableButton.h"
#include "Views/Shared/SaveDialog.h"

#include <QFontMetrics>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QShowEvent>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QTimer>

namespace {

constexpr int kPadding = 16;
constexpr int kSpacing = 12;
constexpr double kSymbolSize = 16;
constexpr int kExportWidth = 24;

PressableButton* symbolButton(const QString& symbol, const QString& tip, QWidget* parent) {
    auto* button = new PressableButton(parent);
    button->setSymbol(symbol, kSymbolSize);
    button->setToolTip(tip);
    button->setForeground([] { return OrvikTheme::textSecondary; });
    return button;
}

// The title field: while it is not being edited, a title too long for it ends in "…" and shows
// whole in its tooltip.
class TitleField : public QLineEdit {
public:
    explicit TitleField(QWidget* parent) : QLineEdit(parent) {
        connect(this, &QLineEdit::textChanged, this, [this] { refreshTip(); });
    }

    bool isCut() const { return QFontMetrics(font()).horizontalAdvance(text()) > textRect().width(); }

protected:
    void paintEvent(QPaintEvent* event) override {
        if (hasFocus() || !isCut()) {
            QLineEdit::paintEvent(event);
            return;
        }
        QPainter p(this);
        p.setFont(font());
        p.setPen(palette().color(QPalette::Text));
        const QRect area = textRect();
        p.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                   QFontMetrics(font()).elidedText(text(), Qt::ElideRight, area.width()));
    }
    void resizeEvent(QResizeEvent* event) override {
        QLineEdit::resizeEvent(event);
        refreshTip();
    }

private:
    // Where QLineEdit draws its text: its contents inside the frame and the text margins.
    QRect textRect() const {
        QStyleOptionFrame option;
        initStyleOption(&option);
        QRect area = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
        area = area.marginsRemoved(textMargins());
        // QLineEdit keeps 2 px on either side of the text.
        return area.adjusted(2, 0, -2, 0);
    }
    void refreshTip() { setToolTip(isCut() ? text() : QString()); }
};

} // namespace

ChatHeaderView::ChatHeaderView(AppModel* app, QWidget* parent) : QWidget(parent), m_app(app) {
    setObjectName(QStringLiteral("chatHeader"));
    setFixedHeight(kHeight);
    m_saveLocation = [this](const QString& suggestedName, const QString& nameFilter) {
        return SaveDialog::chooseSaveLocation(window(), suggestedName, nameFilter);
    };

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(kPadding, 0, kPadding, 0);
    row->setSpacing(kSpacing);

    m_title = new TitleField(this);
    m_title->setObjectName(QStringLiteral("titleField"));
    m_title->setFrame(false);
    m_title->setPlaceholderText(QStringLiteral("Title"));
    m_title->setFont(OrvikTheme::bodyEmphasis());
    m_title->setMaximumWidth(kTitleMaxWidth);
    QPalette clear = m_title->palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    m_title->setPalette(clear);
    m_title->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    row->addWidget(m_title, 1, Qt::AlignVCenter);

    row->addStretch(1);
    m_chipSlot = new QHBoxLayout;
    m_chipSlot->setContentsMargins(0, 0, 0, 0);
    m_chip = new ModelChipView(app, m_conversationID, this);
    m_chipSlot->addWidget(m_chip);
    row->addLayout(m_chipSlot);
    row->addStretch(1);

    // The figure keeps its room while hidden, so nothing in the row moves when it comes and goes.
    const QFont figures =
        OrvikTheme::font(OrvikTheme::caption().pixelSize(), QFont::Normal, OrvikTheme::Design::monospaced);
    m_speed = new PlainLabel(
        QString(), figures, [] { return OrvikTheme::accent(); }, this);
    m_speed->setObjectName(QStringLiteral("speedFigure"));
    m_speed->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_speed->setMinimumWidth(QFontMetrics(figures).horizontalAdvance(QStringLiteral("000.0 tok/s")));
    m_speedOpacity = new QGraphicsOpacityEffect(m_speed);
    m_speedOpacity->setOpacity(0);
    m_speed->setGraphicsEffect(m_speedOpacity);
    row->addWidget(m_speed, 0, Qt::AlignVCenter);

    m_speedToggle = symbolButton(QStringLiteral("gauge.with.dots.needle.67percent"),
                                 QStringLiteral("Show live tokens/sec while generating"), this);
    m_speedToggle->setObjectName(QStringLiteral("speedToggle"));
    m_speedToggle->setForeground(
        [this] { return m_showPerf ? OrvikTheme::accent() : OrvikTheme::textSecondary; });
    row->addWidget(m_speedToggle, 0, Qt::AlignVCenter);

    m_exportButton = symbolButton(
        QStringLiteral("square.and.arrow.up"),
        QStringLiteral("Export conversation (%1)").arg(PlatformText::keysFromSigns(u"\u21e7\u2318E")), this);
    m_exportButton->setObjectName(QStringLiteral("exportButton"));
    m_exportButton->setFixedWidth(kExportWidth);
    m_exportMenu = new QMenu(this);
    m_exportMenu->setObjectName(QStringLiteral("exportMenu"));
    QAction* markdown = m_exportMenu->addAction(QStringLiteral("Export as Markdown\u2026"));
    QAction* pdf = m_exportMenu->addAction(QStringLiteral("Export as PDF\u2026"));
    markdown->setObjectName(QStringLiteral("exportMarkdown"));
    pdf->setObjectName(QStringLiteral("exportPDF"));
    connect(markdown, &QAction::triggered, this, &ChatHeaderView::exportMarkdown);
    connect(pdf, &QAction::triggered, this, &ChatHeaderView::exportPDF);
    connect(m_exportButton, &QAbstractButton::clicked, this, [this] {
        m_exportMenu->popup(m_exportButton->mapToGlobal(QPoint(0, m_exportButton->height())));
    });
    row->addWidget(m_exportButton, 0, Qt::AlignVCenter);

    m_infoButton = symbolButton(QStringLiteral("info.circle"), QStringLiteral("Conversation settings"), this);
    m_infoButton->setObjectName(QStringLiteral("infoButton"));
    connect(m_infoButton, &QAbstractButton::clicked, this, &ChatHeaderView::toggleInfo);
    row->addWidget(m_infoButton, 0, Qt::AlignVCenter);

    connect(m_speedToggle, &QAbstractButton::clicked, this, [this] {
        m_showPerf = !m_showPerf;
        m_speedToggle->update();
        refreshSpeed();
    });
    ChatController* chat = m_app->chat();
    connect(chat, &ChatController::isGeneratingChanged, this, &ChatHeaderView::refreshSpeed);
    connect(chat, &ChatController::liveTokensPerSecondChanged, this, &ChatHeaderView::refreshSpeed);

    connect(m_title, &QLineEdit::returnPressed, this, &ChatHeaderView::commitTitle);
    connect(m_app, &AppModel::conversationChanged, this, [this](const QUuid& id) {
        if (id != m_conversationID)
            return;
        const Conversation* c = m_app->find(id);
        if (c && c->title != m_shownTitle)
            refillTitle();
    });
    connect(m_app, &AppModel::conversationsReset, this, [this] {
        const Conversation* c = m_app->find(m_conversationID);
        if (c && c->title != m_shownTitle)
            refillTitle();
    });

    // The menu command exports from the header of the window it is meant for; a hidden one (no
    // selection, another page) stays out of it.
    connect(&AppNotifications::shared(), &AppNotifications::orvikExportConversation, this,
            [this](QWidget* window) {
                if (isVisible() && AppNotifications::reaches(this, window))
                    exportMarkdown();
            });
    refreshSpeed();
}

void ChatHeaderView::setConversationID(const QUuid& id) {
    if (id == m_conversationID)
        return;
    m_conversationID = id;
    m_chip->setConversationID(id);
    refillTitle();
}

void ChatHeaderView::refillTitle() {
    const Conversation* c = m_app->find(m_conversationID);
    m_shownTitle = c ? c->title : QString();
    m_title->setText(ChatHeaderRules::shownTitle(m_shownTitle));
    m_title->setCursorPosition(0);
}

void ChatHeaderView::commitTitle() {
    const QString typed = m_title->text();
    m_app->modify(
        m_conversationID, [&](Conversation& c) { c.title = ChatHeaderRules::committedTitle(c.title, typed); },
        false);
}

void ChatHeaderView::refreshSpeed() {
    const ChatController* chat = m_app->chat();
    const bool shown =
        ChatHeaderRules::showsSpeed(m_showPerf, chat->isGenerating(), chat->liveTokensPerSecond());
    if (shown)
        m_speed->setText(ChatHeaderRules::speedText(chat->liveTokensPerSecond()));
    if (shown != m_speedShown) {
        m_speedShown = shown;
        Motion::animate(m_speedOpacity, "opacity", shown ? 1.0 : 0.0, Motion::hover());
    }
}

void ChatHeaderView::toggleInfo() {
    // The figures arrive a turn later: the popover opens with the previous ones, then takes these.
    QTimer::singleShot(0, this, &ChatHeaderView::fetchContextUsage);
    if (m_popover) {
        m_popover->close();
        return;
    }
    m_showInfo = true;
    m_popover = new ConversationInfoPopover(m_app, m_conversationID, m_contextUsage, this);
    connect(m_popover, &ConversationInfoPopover::anchorPressed, this,
            [this] { QTimer::singleShot(0, this, &ChatHeaderView::fetchContextUsage); });
    connect(m_popover, &ConversationInfoPopover::closed, this, [this] {
        m_showInfo = false;
        if (m_popover)
            m_popover->deleteLater();
        m_popover = nullptr;
    });
    m_popover->popUp(m_infoButton);
}

void ChatHeaderView::fetchContextUsage() {
    const std::optional<std::pair<qint64, qint64>> usage = m_app->engine()->contextUsage();
    m_contextUsage =
        usage ? std::optional(ChatHeaderRules::ContextUsage{usage->first, usage->second}) : std::nullopt;
    if (m_popover)
        m_popover->setContextUsage(m_contextUsage);
}

ConversationInfoPopover* ChatHeaderView::infoPopover() const {
    return m_popover.data();
}

void ChatHeaderView::setSaveLocation(ExportService::SaveLocation chooseLocation) {
    m_saveLocation = std::move(chooseLocation);
}

void ChatHeaderView::exportMarkdown() {
    if (const std::optional<Conversation> c = m_app->conversation(m_conversationID))
        ExportService::exportMarkdown(*c, m_saveLocation);
}

void ChatHeaderView::exportPDF() {
    if (const std::optional<Conversation> c = m_app->conversation(m_conversationID))
        ExportService::exportPDF(*c, m_saveLocation);
}

void ChatHeaderView::showEvent(QShowEvent* event) {
    if (!event->spontaneous())
        refillTitle();
    QWidget::showEvent(event);
}

void ChatHeaderView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), OrvikTheme::background.resolve(this));
}
