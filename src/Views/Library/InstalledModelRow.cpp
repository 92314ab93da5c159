#include "Views/Library/InstalledModelRow.h"

#include "Concurrency/Async.h"
#include "DesignSystem/OrvikTheme.h"
#include "Platform/PlatformText.h"
#include "ViewModels/AppModel.h"
#include "Views/Library/LibraryPieces.h"
#include "Views/Shared/InfoBadge.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/RevealAlert.h"
#include "Views/Shared/StyledButton.h"
#include "Views/Shared/Surface.h"
#include "Views/Shared/VerdictBadge.h"

#include <QHBoxLayout>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace {

// Starts an application-model action that outlives the row: it holds the model, never the row.
void startLoad(AppModel* app, const QString& repoID) {
    QPointer<AppModel> model(app);
    spawnDetached(app, [model, repoID]() -> QCoro::Task<> {
        if (model)
            co_await model->loadModel(repoID);
    });
}

void startUnload(AppModel* app) {
    QPointer<AppModel> model(app);
    spawnDetached(app, [model]() -> QCoro::Task<> {
        if (model)
            co_await model->unloadModel();
    });
}

PressableButton* iconButton(const QString& name, const QString& symbol, QWidget* parent) {
    auto* b = new PressableButton(parent);
    b->setObjectName(name);
    b->setSymbol(symbol, 15);
    b->setForeground([] { return OrvikTheme::textSecondary; });
    return b;
}

// The new-chat button: the symbol alone on a bordered button.
class BorderedSymbolButton : public PressableButton {
public:
    explicit BorderedSymbolButton(QWidget* parent) : PressableButton(parent) {}
    QSize sizeHint() const override { return {32, 24}; }

protected:
    void paintBackground(QPainter& p, const QRectF& rect) override {
        const double line = OrvikTheme::Spacing::hairline;
        QColor fill = OrvikTheme::surfaceSecondary.resolve(this);
        if (isDown())
            fill = fill.darker(106);
        p.setBrush(fill);
        p.setPen(QPen(OrvikTheme::border.resolve(this).darker(108), line * 2));
        p.drawRoundedRect(rect.adjusted(line, line, -line, -line), 6, 6);
    }
};

} // namespace

InstalledModelRow::InstalledModelRow(AppModel* app, const LocalModel& model, InstalledRowServices services,
                                     QWidget* parent)
    : QWidget(parent), m_app(app), m_model(model), m_services(std::move(services)) {
    setObjectName(QStringLiteral("installedModelRow"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(16);

    auto* facts = new QVBoxLayout;
    facts->setSpacing(4);
    auto* titleLine = new QHBoxLayout;
    titleLine->setSpacing(8);
    m_name = new PlainLabel(
        model.name(), OrvikTheme::bodyEmphasis(), [] { return OrvikTheme::textPrimary; }, this);
    m_name->setObjectName(QStringLiteral("modelName"));
    m_loaded = new AccentCapsule(QStringLiteral("Loaded"), this);
    m_loaded->setObjectName(QStringLiteral("loadedCapsule"));
    titleLine->addWidget(m_name);
    titleLine->addWidget(m_loaded);
    titleLine->addStretch(1);
    facts->addLayout(titleLine);
    m_badgeLine = new QHBoxLayout;
    m_badgeLine->setSpacing(4);
    m_badgeLine->addStretch(1);
    facts->addLayout(m_badgeLine);
    m_lastUsed = new PlainLabel(
        {}, OrvikTheme::caption(), [] { return OrvikTheme::textTertiary; }, this);
    m_lastUsed->setObjectName(QStringLiteral("lastUsed"));
    facts->addWidget(m_lastUsed);
    layout->addLayout(facts, 1);

    m_verdict = new VerdictBadge(MemoryAdvisor::Verdict::fits, this);
    m_verdict->setObjectName(QStringLiteral("verdictBadge"));
    layout->addWidget(m_verdict, 0, Qt::AlignVCenter);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    m_load = new StyledButton(StyledButton::Style::prominent, QStringLiteral("Load"), this);
    m_load->setObjectName(QStringLiteral("loadButton"));
    auto* newChat = new BorderedSymbolButton(this);
    newChat->setObjectName(QStringLiteral("newChatButton"));
    newChat->setSymbol(QStringLiteral("bubble.left.and.text.bubble.right"), 14);
    newChat->setForeground([] { return OrvikTheme::textPrimary; });
    newChat->setToolTip(QStringLiteral("New chat with this model"));
    m_newChat = newChat;
    m_menuButton = iconButton(QStringLiteral("rowMenuButton"), QStringLiteral("ellipsis.circle"), this);
    m_menuButton->setFixedSize(26, 24);
    actions->addWidget(m_load, 0, Qt::AlignVCenter);
    actions->addWidget(m_newChat, 0, Qt::AlignVCenter);
    actions->addWidget(m_menuButton, 0, Qt::AlignVCenter);
    layout->addLayout(actions);

    m_menu = new QMenu(this);
    m_menu->setObjectName(QStringLiteral("rowMenu"));
    QAction* params = m_menu->addAction(QStringLiteral("Default parameters…"));
    QAction* reveal = m_menu->addAction(PlatformText::text(QStringLiteral("Reveal in Finder")));
    m_menu->addSeparator();
    QAction* remove = m_menu->addAction(QStringLiteral("Delete…"));
    remove->setObjectName(QStringLiteral("deleteAction"));
    connect(params, &QAction::triggered, this, &InstalledModelRow::openDefaultParams);
    connect(reveal, &QAction::triggered, this, [this] {
        // The answer may come after this row has gone; the alert belongs to the window.
        QPointer<QWidget> window(this->window());
        auto failed = [window](const QString& sentence) {
            showRevealFailure(window, sentence);
        };
        if (m_services.reveal)
            m_services.reveal(m_model.repoID, failed);
        else
            m_app->store()->revealInFinder(m_model.repoID, failed);
    });
    connect(remove, &QAction::triggered, this, [this] { Q_EMIT deleteRequested(m_model); });
    connect(m_menuButton, &QAbstractButton::clicked, this,
            [this] { m_menu->popup(m_menuButton->mapToGlobal(QPoint(0, m_menuButton->height()))); });

    connect(m_load, &QAbstractButton::clicked, this, &InstalledModelRow::pressLoad);
    connect(m_newChat, &QAbstractButton::clicked, this, &InstalledModelRow::newChat);
    connect(app, &AppModel::engineStateChanged, this, &InstalledModelRow::refresh);
    refresh();
}

void InstalledModelRow::setModel(const LocalModel& model) {
    if (model == m_model)
        return;
    m_model = model;
    refresh();
}

bool InstalledModelRow::isLoaded() const {
    return LibraryRules::isLoaded(m_app->engineState(), m_model.repoID);
}

MemoryAdvisor::Verdict InstalledModelRow::verdict() const {
    return MemoryAdvisor::verdict(m_model.sizeBytes, m_services.memory());
}

QStringList InstalledModelRow::badgeTexts() const {
    QStringList texts;
    for (const InfoBadge* b : m_badges)
        texts << b->text();
    return texts;
}

void InstalledModelRow::refresh() {
    m_name->setText(m_model.name());
    const bool loaded = isLoaded();
    m_loaded->setVisible(loaded);

    const QStringList badges = LibraryRules::rowBadges(m_model);
    if (badges != badgeTexts()) {
        for (InfoBadge* b : m_badges) {
            m_badgeLine->removeWidget(b);
            b->hide();
            b->deleteLater();
        }
        m_badges.clear();
        for (int i = 0; i < badges.size(); ++i) {
            auto* badge = new InfoBadge(badges[i], this);
            m_badgeLine->insertWidget(i, badge);
            m_badges.append(badge);
        }
    }

    const std::optional<QString> used =
        LibraryRules::lastUsedText(m_model.lastUsed, QDateTime::currentDateTime());
    m_lastUsed->setText(used.value_or(QString()));
    m_lastUsed->setVisible(used.has_value());

    const MemoryAdvisor::Verdict v = verdict();
    m_verdict->setVerdict(v);
    if (loaded) {
        m_load->setText(QStringLiteral("Unload"));
        m_load->setStyle(StyledButton::Style::bordered);
        m_load->setEnabled(true);
    } else {
        m_load->setText(QStringLiteral("Load"));
        m_load->setStyle(StyledButton::Style::prominent);
        m_load->setEnabled(LibraryRules::loadEnabled(v));
    }
    m_load->updateGeometry();
}

void InstalledModelRow::pressLoad() {
    if (isLoaded())
        startUnload(m_app);
    else
        startLoad(m_app, m_model.repoID);
}

void InstalledModelRow::newChat() {
    // Everything is read before the new conversation switches the detail to the chat, which
    // removes this row (later, not under this click).
    AppModel* app = m_app;
    const QString repoID = m_model.repoID;
    const bool loaded = isLoaded();
    // The model's stored defaults, read now from the store rather than this row's copy; without
    // them the conversation keeps the settings' defaults it was made with.
    const std::optional<LocalModel> stored = app->store()->model(repoID);
    const std::optional<GenerationParams> defaults = stored ? stored->defaultParams : std::nullopt;
    const Conversation conversation = app->newConversation();
    app->modify(
        conversation.id,
        [&](Conversation& c) {
            c.modelID = repoID;
            if (defaults)
                c.params = *defaults;
        },
        false);
    // No memory check here: a model judged too large loads like any other.
    if (!loaded)
        startLoad(app, repoID);
}

void InstalledModelRow::openDefaultParams() {
    if (!m_popover)
        m_popover = new DefaultParamsPopover(m_app->store(), m_model.repoID, m_services.paramsEditor, this);
    // At the button its menu came from, not over the middle of the row.
    m_popover->popUp(m_menuButton);
}

void InstalledModelRow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    Surface::paint(p, QRectF(rect()), OrvikTheme::Radius::card, OrvikTheme::surface.resolve(this),
                   OrvikTheme::border.resolve(this), 2 * OrvikTheme::Spacing::hairline);
}
