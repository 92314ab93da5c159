#pragma once

// The main window's detail while the route is the chat: the first run's onboarding, the selected
// conversation (header, divider, transcript with the model-loading card over it, input bar), or a
// hint when nothing is selected. The header, input bar and onboarding go into their slots.

#include "Views/Chat/TranscriptRules.h"

#include <QPointer>
#include <QUuid>
#include <QWidget>

class AppModel;
class ChatHeaderView;
class InputBar;
class ModelLoadingCard;
class OnboardingHeroView;
class QStackedLayout;
class QVBoxLayout;
class TranscriptView;

class ChatView : public QWidget {
    Q_OBJECT
public:
    explicit ChatView(AppModel* app, QWidget* parent = nullptr);

    TranscriptRules::ChatPage page() const { return m_page; }
    TranscriptView* transcript() const { return m_transcript; }
    InputBar* inputBar() const { return m_inputBar; }
    ChatHeaderView* header() const { return m_header; }
    ModelLoadingCard* loadingCard() const;
    OnboardingHeroView* onboardingHero() const;
    // The places other views fill: above the divider, under the transcript, and the first run's page.
    QVBoxLayout* headerSlot() const { return m_headerSlot; }
    QVBoxLayout* inputBarSlot() const { return m_inputBarSlot; }
    QVBoxLayout* onboardingSlot() const { return m_onboardingSlot; }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void refreshCard();
    void placeCard();

    AppModel* m_app;
    TranscriptRules::ChatPage m_page = TranscriptRules::ChatPage::emptySelection;
    QStackedLayout* m_pages;
    QWidget* m_onboarding;
    QWidget* m_conversation;
    QWidget* m_hint;
    QWidget* m_transcriptLayer;
    QVBoxLayout* m_headerSlot;
    QVBoxLayout* m_inputBarSlot;
    QVBoxLayout* m_onboardingSlot;
    TranscriptView* m_transcript = nullptr;
    InputBar* m_inputBar = nullptr;
    ChatHeaderView* m_header;
    QPointer<ModelLoadingCard> m_card;
    QPointer<OnboardingHeroView> m_hero;
};
