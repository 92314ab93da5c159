/*
 * Shows the download state of one repository and the buttons that fit it. All five pages are built
 * once in the constructor, and refresh picks one by asking the store and the download manager
 * afresh, so the widget keeps no download state of its own. Buttons pass their request to the
 * application model or the download manager and change nothing here; the page follows when a
 * change signal arrives. Speed signals take a shorter path that rewrites the progress figures
 * without choosing a page.
 */
#include "Views/Library/DownloadStateFooter.h"

#include "Concurrency/Async.h"
#include "DesignSystem/OrvikTheme.h"
#include "ViewModels/AppModel.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/PlainText.h"
#include "Views/Shared/ProgressBar.h"
#include "Views/Shared/StyledButton.h"

#include <QHBoxLayout>
#include <QStackedLayout>
#include <QVBoxLayout>

namespace {

QWidget* page(QWidget* parent, const char* name) {
    auto* w = new QWidget(parent);
    w->setObjectName(QLatin1String(name));
    return w;
}

// Margins are zero so that the pages line up with the edges of the footer, whichever one shows.
QHBoxLayout* row(QWidget* page, int spacing) {
    auto* layout = new QHBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

// Works on a copy, so the shared caption font keeps its weight.
QFont mediumCaption() {
    QFont font = OrvikTheme::caption();
    font.setWeight(QFont::Medium);
    return font;
}

StyledButton* button(StyledButton::Style style, const QString& title, const char* name, QWidget* parent) {
    auto* b = new StyledButton(style, title, StyledButton::small(), parent);
    b->setObjectName(QLatin1String(name));
    b->setCursor(Qt::PointingHandCursor);
    // The pause and cancel symbols stay quieter than a text button's label.
    if (style == StyledButton::Style::plain)
        b->setForeground([] { return OrvikTheme::textTertiary; });
    return b;
}

} // namespace

// Each page is made with its buttons already connected; texts that depend on the download stay
// empty until refresh fills them. The repository is fixed for the life of the footer, which is why
// the handlers can copy it.
DownloadStateFooter::DownloadStateFooter(AppModel* app, QString repoID, std::optional<QString> sizeHint,
                                         QWidget* parent)
    : QWidget(parent), m_app(app), m_repoID(std::move(repoID)), m_sizeHint(std::move(sizeHint)) {
    setObjectName(QStringLiteral("DownloadStateFooter"));
    // A stacked layout asks for the room of its largest page, so the footer does not jump in
    // height when the state changes.
    m_pages = new QStackedLayout(this);
    m_pages->setContentsMargins(0, 0, 0, 0);
    constexpr int kDefaultSpacing = 8;

    // Installed: the label, then Load.
    m_installedPage = page(this, "installedPage");
    {
        auto* layout = row(m_installedPage, 8);
        auto* text = new PlainLabel(
            QStringLiteral("Installed"), mediumCaption(), [] { return OrvikTheme::success; },
            m_installedPage);
        text->setObjectName(QStringLiteral("installedLabel"));
        auto* load =
            button(StyledButton::Style::bordered, QStringLiteral("Load"), "loadButton", m_installedPage);
        // Copies the application model and the repository instead of capturing the footer, since
        // loading may go on after this card has been removed.
        connect(load, &QAbstractButton::clicked, this, [app = m_app, repo = m_repoID] {
            spawnDetached(app, [app, repo] { return app->loadModel(repo); });
        });
        // A button class used just to draw the symbol. It ignores the mouse and takes no focus, so
        // it cannot be clicked or reached with the Tab key.
        auto* tick = new PressableButton(m_installedPage);
        tick->setSymbol(QStringLiteral("checkmark.circle.fill"), 12);
        tick->setForeground([] { return OrvikTheme::success; });
        tick->setAttribute(Qt::WA_TransparentForMouseEvents);
        tick->setFocusPolicy(Qt::NoFocus);
        // The symbol and its text read as one label.
        auto* label = new QHBoxLayout;
        label->setSpacing(4);
        label->addWidget(tick);
        label->addWidget(text);
        layout->addLayout(label);
        layout->addStretch(1);
        layout->addWidget(load);
    }

    // Progress: the bar over the detail row.
    m_progressPage = page(this, "progressPage");
    {
        auto* column = new QVBoxLayout(m_progressPage);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(4);
        m_bar = new ProgressBar(ProgressBar::Change::glide, m_progressPage);
        m_bar->setObjectName(QStringLiteral("progressBar"));
        column->addWidget(m_bar);
        auto* detail = new QHBoxLayout;
        detail->setSpacing(12);
        // The three figures share one look and start empty; refreshProgress writes them.
        auto label = [this](const char* name) {
            auto* l = new PlainLabel(
                QString(), OrvikTheme::caption(), [] { return OrvikTheme::textTertiary; }, m_progressPage);
            l->setObjectName(QLatin1String(name));
            return l;
        };
        m_bytes = label("bytesLabel");
        m_speed = label("speedLabel");
        m_eta = label("etaLabel");
        detail->addWidget(m_bytes);
        detail->addWidget(m_speed);
        detail->addWidget(m_eta);
        // Takes the spare width, which keeps Pause and Cancel at the right edge while the figures
        // change length.
        detail->addStretch(1);
        auto* pause = button(StyledButton::Style::plain, QString(), "pauseButton", m_progressPage);
        pause->setSymbol(QStringLiteral("pause.fill"), 11);
        pause->setToolTip(QStringLiteral("Pause"));
        // Using the footer is fine here: the call is made directly in the click, and Qt drops the
        // connection when the footer is destroyed. The page is not switched by hand; refresh does
        // that on tasksChanged.
        connect(pause, &QAbstractButton::clicked, this, [this] { m_app->downloads()->pause(m_repoID); });
        auto* cancel = button(StyledButton::Style::plain, QString(), "cancelButton", m_progressPage);
        cancel->setSymbol(QStringLiteral("xmark"), 11);
        cancel->setToolTip(QStringLiteral("Cancel and remove partial files"));
        connect(cancel, &QAbstractButton::clicked, this, [this] { m_app->downloads()->cancel(m_repoID); });
        detail->addWidget(pause);
        detail->addWidget(cancel);
        column->addLayout(detail);
    }

    // Paused: the percentage, Resume and Cancel.
    m_pausedPage = page(this, "pausedPage");
    {
        auto* layout = row(m_pausedPage, kDefaultSpacing);
        m_paused = new PlainLabel(
            QString(), OrvikTheme::caption(), [] { return OrvikTheme::textSecondary; }, m_pausedPage);
        m_paused->setObjectName(QStringLiteral("pausedLabel"));
        auto* resume =
            button(StyledButton::Style::prominent, QStringLiteral("Resume"), "resumeButton", m_pausedPage);
        // Resume starts from this page as well as from the failed one, where the same call serves
        // as Retry.
        connect(resume, &QAbstractButton::clicked, this, [this] { m_app->downloads()->resume(m_repoID); });
        auto* cancel = button(StyledButton::Style::bordered, QStringLiteral("Cancel"), "cancelPausedButton",
                              m_pausedPage);
        // Same call as the cross on the progress page, so a paused download is cancelled in the
        // same way as a running one.
        connect(cancel, &QAbstractButton::clicked, this, [this] { m_app->downloads()->cancel(m_repoID); });
        layout->addWidget(m_paused);
        layout->addStretch(1);
        layout->addWidget(resume);
        layout->addWidget(cancel);
    }

    // Failed: the sentence in at most two lines, then Retry.
    m_failedPage = page(this, "failedPage");
    {
        auto* layout = row(m_failedPage, kDefaultSpacing);
        m_failed = new PlainLabel(
            QString(), OrvikTheme::caption(), [] { return OrvikTheme::danger; }, m_failedPage);
        m_failed->setObjectName(QStringLiteral("failedLabel"));
        m_failed->setWordWrap(true);
        m_failed->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // Measured from the font of the label, so the limit follows the theme's caption size: a
        // line spacing of 15 gives a height of 30. Longer sentences are cut off there and can be
        // read in full in the tooltip that refresh sets.
        const int twoLines = QFontMetrics(OrvikTheme::caption()).lineSpacing() * 2;
        m_failed->setMaximumHeight(twoLines);
        auto* retry =
            button(StyledButton::Style::bordered, QStringLiteral("Retry"), "retryButton", m_failedPage);
        connect(retry, &QAbstractButton::clicked, this, [this] { m_app->downloads()->resume(m_repoID); });
        // The sentence takes all spare width, so it wraps as late as possible and Retry keeps its
        // natural size.
        layout->addWidget(m_failed, 1);
        layout->addWidget(retry, 0, Qt::AlignVCenter);
    }

    // Not downloaded: the size hint, then Download.
    m_notDownloadedPage = page(this, "notDownloadedPage");
    {
        auto* layout = row(m_notDownloadedPage, kDefaultSpacing);
        m_hint = new PlainLabel(
            QString(), OrvikTheme::caption(), [] { return OrvikTheme::textTertiary; }, m_notDownloadedPage);
        m_hint->setObjectName(QStringLiteral("sizeHintLabel"));
        auto* download = button(StyledButton::Style::prominent, QStringLiteral("Download"), "downloadButton",
                                m_notDownloadedPage);
        download->setSymbol(QStringLiteral("arrow.down.circle"), 12);
        download->setLabelFont(OrvikTheme::bodyEmphasis());
        // The task holds only the application model, which outlives every card.
        connect(download, &QAbstractButton::clicked, this, [app = m_app, repo = m_repoID] {
            spawnDetached(app, [app, repo] { return app->downloads()->download(repo); });
        });
        layout->addWidget(m_hint);
        layout->addStretch(1);
        layout->addWidget(download);
    }

    // The order here has no meaning, because refresh chooses pages by pointer and not by index.
    for (QWidget* p : {m_installedPage, m_progressPage, m_pausedPage, m_failedPage, m_notDownloadedPage})
        m_pages->addWidget(p);

    // These signals carry no filter for a repository, so a change to any model or download reaches
    // each footer, which then looks up its own.
    connect(m_app->store(), &ModelStore::modelsChanged, this, &DownloadStateFooter::refresh);
    connect(m_app->downloads(), &DownloadManager::tasksChanged, this, &DownloadStateFooter::refresh);
    // Speeds alone cannot change the page, so this goes to the figures and skips the choice of
    // layout.
    connect(m_app->downloads(), &DownloadManager::speedsChanged, this, &DownloadStateFooter::refreshProgress);
    // Needs all pages in place, and gives the footer the right state before the first signal
    // comes.
    refresh();
}

// The hint can arrive at any time. In another state it is only stored, and appears once the footer
// is back on the page for models not downloaded.
void DownloadStateFooter::setSizeHintText(std::optional<QString> sizeHint) {
    if (sizeHint == m_sizeHint)
        return;
    m_sizeHint = std::move(sizeHint);
    refresh();
}

// Chooses the page from two facts, whether the store has the model and what task, if any, the
// manager holds. DownloadStateFooterRules decides which of them wins. Each page is filled before
// it is brought to the front, so old text does not flash up.
void DownloadStateFooter::refresh() {
    const std::optional<DownloadTask> job = m_app->downloads()->task(m_repoID);
    m_layout = DownloadStateFooterRules::layout(m_app->store()->model(m_repoID).has_value(), job);
    // There is no default case, so a compiler that checks enum switches can point here when a
    // layout is added.
    switch (m_layout) {
    case Layout::installed:
        m_pages->setCurrentWidget(m_installedPage);
        break;
    case Layout::progress:
        refreshProgress();
        m_pages->setCurrentWidget(m_progressPage);
        break;
    case Layout::paused:
        // Reads the task without a test: the rules may answer paused or failed only when a task
        // was given to them. A change to the rules has to keep that.
        m_paused->setText(DownloadStateFooterRules::pausedText(*job));
        m_pages->setCurrentWidget(m_pausedPage);
        break;
    case Layout::failed:
        m_failed->setText(DownloadStateFooterRules::failedText(*job));
        m_failed->setToolTip(PlainText::toolTip(DownloadStateFooterRules::failedText(*job)));
        m_pages->setCurrentWidget(m_failedPage);
        break;
    case Layout::notDownloaded:
        m_hint->setText(m_sizeHint.value_or(QString()));
        // A missing hint hides the label; the stretch beside it still holds Download at the right.
        m_hint->setVisible(m_sizeHint.has_value());
        m_pages->setCurrentWidget(m_notDownloadedPage);
        break;
    }
}

// Looks the task up itself because it is called both by refresh and directly by the speed signal.
// It may then write to a page that is not in front, which does no harm, as refresh fills that page
// again before showing it.
void DownloadStateFooter::refreshProgress() {
    const std::optional<DownloadTask> job = m_app->downloads()->task(m_repoID);
    // Speed signals also reach footers whose repository has no task, and those have nothing to
    // update.
    if (!job)
        return;
    m_bar->setValue(DownloadStateFooterRules::fraction(*job));
    m_bytes->setText(DownloadStateFooterRules::bytesText(*job));
    const std::optional<QString> speed =
        DownloadStateFooterRules::speedText(m_app->downloads()->speeds(), m_repoID);
    m_speed->setText(speed.value_or(QString()));
    // Speed and remaining time can each be unknown on their own. A hidden label takes no room and
    // no spacing, so the row closes up: without a speed, the remaining time stands right after the
    // bytes.
    m_speed->setVisible(speed.has_value());
    const std::optional<QString> eta = DownloadStateFooterRules::etaText(m_app->downloads()->eta(m_repoID));
    m_eta->setText(eta.value_or(QString()));
    m_eta->setVisible(eta.has_value());
}
