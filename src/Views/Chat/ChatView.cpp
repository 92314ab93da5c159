#include "Views/Chat/ChatView.h"

#include "DesignSystem/OrvikTheme.h"
#include "Hub/DownloadManager.h"
#include "Hub/ModelStore.h"
#include "Platform/PlatformText.h"
#include "ViewModels/AppModel.h"
#include "Views/Chat/ChatHeaderView.h"
#include "Views/Chat/InputBar.h"
#include "Views/Chat/ModelLoadingCard.h"
#include "Views/Chat/OnboardingHeroView.h"
#include "Views/Chat/TranscriptView.h"
#include "Views/Shared/OrvikGlyph.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/Separator.h"

#include <QEvent>
#include <QPainter>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace {

QVBoxLayout* slotLayout(QWidget* holder) {
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

} // namespace

ChatView::ChatView(AppModel* app, QWidget* parent)
    : QWidget(parent), m_app(app), m_pages(new QStackedLayout(this)), m_onboarding(new QWidget(this)),
      m_conversation(new QWidget(this)), m_hint(new QWidget(this)),
      m_transcriptLayer(new QWidget(m_conversation)) {
    setObjectName(QStringLiteral("chatView"));
    m_onboarding->setObjectName(QStringLiteral("onboardingPage"));
    m_conversation->setObjectName(QStringLiteral("conversationPage"));
    m_hint->setObjectName(QStringLiteral("emptySelection"));
    m_onboardingSlot = slotLayout(m_onboarding);

    auto* column = new QVBoxLayout(m_conversation);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QWidget(m_conversation);
    header->setObjectName(QStringLiteral("headerSlot"));
    m_headerSlot = slotLayout(header);
    m_header = new ChatHeaderView(m_app, header);
    m_headerSlot->addWidget(m_header);
    column->addWidget(header);
    auto* divider = new Separator(Qt::Horizontal, Separator::Weight::hairline, m_conversation);
    divider->setObjectName(QStringLiteral("divider"));
    column->addWidget(divider);
    m_transcriptLayer->setObjectName(QStringLiteral("transcriptLayer"));
    slotLayout(m_transcriptLayer);
    m_transcriptLayer->installEventFilter(this);
    column->addWidget(m_transcriptLayer, 1);
    auto* inputBar = new QWidget(m_conversation);
    inputBar->setObjectName(QStringLiteral("inputBarSlot"));
    m_inputBarSlot = slotLayout(inputBar);
    column->addWidget(inputBar);

    auto* hint = new QVBoxLayout(m_hint);
    hint->setSpacing(12);
    hint->addStretch();
    hint->addWidget(new OrvikGlyph(
                        40, [] { return OrvikTheme::textTertiary; }, m_hint),
                    0, Qt::AlignHCenter);
    auto* hintText = new PlainLabel(
        QStringLiteral("Select a chat or press ") + PlatformText::keysFromSigns(u"⌘N"), OrvikTheme::body(),
        [] { return OrvikTheme::textSecondary; }, m_hint);
    hintText->setObjectName(QStringLiteral("hintText"));
    hint->addWidget(hintText, 0, Qt::AlignHCenter);
    hint->addStretch();

    m_pages->addWidget(m_onboarding);
    m_pages->addWidget(m_conversation);
    m_pages->addWidget(m_hint);

    // The page depends on whether the selected conversation exists, not on its contents.
    connect(m_app, &AppModel::conversationInserted, this, &ChatView::refresh);
    connect(m_app, &AppModel::conversationRemoved, this, &ChatView::refresh);
    connect(m_app, &AppModel::conversationsReset, this, &ChatView::refresh);
    connect(m_app, &AppModel::selectedConversationIDChanged, this, &ChatView::refresh);
    connect(m_app, &AppModel::engineStateChanged, this, &ChatView::refreshCard);
    connect(m_app->store(), &ModelStore::modelsChanged, this, &ChatView::refresh);
    connect(m_app->downloads(), &DownloadManager::tasksChanged, this, &ChatView::refresh);
    refresh();
}

void ChatView::refresh() {
    const std::optional<Conversation> selected = m_app->selectedConversation();
    m_page = TranscriptRules::chatPage(m_app->store()->models().isEmpty(),
                                       TranscriptRules::onlyFailed(m_app->downloads()->tasks()),
                                       selected.has_value());
    // A new hero on every entry into the first-run page, so its entrance plays each time.
    // Later, not now: the change may come from a press on one of the hero's own cards (Retry).
    if (m_page != TranscriptRules::ChatPage::onboarding && m_hero) {
        m_hero->hide();
        m_hero->deleteLater();
        m_hero = nullptr;
    }
    if (m_page == TranscriptRules::ChatPage::onboarding && !m_hero) {
        m_hero = new OnboardingHeroView(m_app, m_onboarding);
        m_onboardingSlot->addWidget(m_hero);
    }
    switch (m_page) {
    case TranscriptRules::ChatPage::onboarding:
        m_pages->setCurrentWidget(m_onboarding);
        break;
    case TranscriptRules::ChatPage::conversation:
        // The same transcript takes another conversation; it is built only for the first.
        if (!m_transcript) {
            m_transcript = new TranscriptView(m_app, selected->id, m_transcriptLayer);
            m_transcriptLayer->layout()->addWidget(m_transcript);
        } else {
            m_transcript->setConversationID(selected->id);
        }
        m_header->setConversationID(selected->id);
        // One input bar for every conversation shown: its text is its own, not a conversation's.
        if (!m_inputBar) {
            m_inputBar = new InputBar(m_app, selected->id, m_conversation);
            m_inputBarSlot->addWidget(m_inputBar);
        } else {
            m_inputBar->setConversationID(selected->id);
        }
        m_pages->setCurrentWidget(m_conversation);
        break;
    case TranscriptRules::ChatPage::emptySelection:
        m_pages->setCurrentWidget(m_hint);
        break;
    }
    refreshCard();
}

void ChatView::refreshCard() {
    const EngineState state = m_app->engineState();
    const bool wanted = m_page == TranscriptRules::ChatPage::conversation && state.isLoading();
    // A new card for every load, so each shows its entrance; no exit animation.
    if (m_card && (!wanted || m_card->repoID() != state.repoID()))
        delete m_card.data();
    if (wanted && !m_card) {
        m_card = new ModelLoadingCard(state.repoID(), m_transcriptLayer);
        placeCard();
        m_card->show();
        m_card->raise();
    }
}

void ChatView::placeCard() {
    if (!m_card)
        return;
    const QSize size = m_card->sizeHint();
    m_card->setGeometry(QRect(QPoint((m_transcriptLayer->width() - size.width()) / 2,
                                     (m_transcriptLayer->height() - size.height()) / 2),
                              size));
}

bool ChatView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_transcriptLayer && event->type() == QEvent::Resize)
        placeCard();
    return QWidget::eventFilter(watched, event);
}

void ChatView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), OrvikTheme::background.resolve(this));
}

ModelLoadingCard* ChatView::loadingCard() const {
    return m_card.data();
}

OnboardingHeroView* ChatView::onboardingHero() const {
    return m_hero.data();
}
