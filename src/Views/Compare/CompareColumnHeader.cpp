/*
 * Keeps one column's picker, status marks and statistics in step with the store and the
 * controller. A row picked in the menu goes out through setSelection(). Changes come back as
 * signals to refill(), showState() and showStats(), which read the current values again instead of
 * taking them from the signal. The controller's signals carry a side, and those for the other
 * column are ignored. m_rows mirrors the menu index for index, which is what lets a picked index
 * be turned into a repoID.
 */
#include "Views/Compare/CompareColumnHeader.h"

#include "DesignSystem/OrvikTheme.h"
#include "Hub/ModelStore.h"
#include "ViewModels/CompareController.h"
#include "Views/Shared/Picker.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/Spinner.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QSignalBlocker>

namespace {

constexpr int kDot = 7;

// The ready mark: a small disc in the success colour.
class ReadyDot : public QWidget {
public:
    explicit ReadyDot(QWidget* parent) : QWidget(parent) { setFixedSize(kDot, kDot); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // An outline would be centred on the edge of the 7 by 7 rectangle and be cut off by the
        // widget, so the fill alone draws the disc.
        p.setPen(Qt::NoPen);
        p.setBrush(OrvikTheme::success.resolve(this));
        p.drawEllipse(QRectF(rect()));
    }
};

} // namespace

// The store and the controller are neither owned nor checked for null: both must stay valid as
// long as the header does.
CompareColumnHeader::CompareColumnHeader(const ModelStore* store, CompareController* controller, int side,
                                         QWidget* parent)
    : QWidget(parent), m_store(store), m_controller(controller), m_side(side),
      m_picker(new Picker(QString(), {}, this)), m_spinner(new Spinner(Spinner::Size::small, this)),
      m_dot(new ReadyDot(this)),
      m_stats(new PlainLabel(
          QString(),
          OrvikTheme::font(OrvikTheme::caption().pixelSize(), QFont::Normal, OrvikTheme::Design::monospaced),
          [] { return OrvikTheme::textTertiary; }, this)) {
    setObjectName(side == 0 ? QStringLiteral("leftColumnHeader") : QStringLiteral("rightColumnHeader"));
    m_picker->setObjectName(QStringLiteral("modelPicker"));
    // As wide as its longest row, up to the bound, so it keeps its width whatever shows beside it.
    m_picker->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    m_picker->setMaximumWidth(kPickerMaximumWidth);
    m_picker->menu()->setAccessibleName(QStringLiteral("Model"));
    m_picker->menu()->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    m_spinner->setObjectName(QStringLiteral("loadingSpinner"));
    m_dot->setObjectName(QStringLiteral("readyDot"));
    m_stats->setObjectName(QStringLiteral("statsLabel"));

    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_picker, 0, Qt::AlignVCenter);
    layout->addWidget(m_spinner, 0, Qt::AlignVCenter);
    layout->addWidget(m_dot, 0, Qt::AlignVCenter);
    // The stretch takes the spare width and holds the statistics at the right edge; a hidden
    // spinner or dot takes no room.
    layout->addStretch(1);
    layout->addWidget(m_stats, 0, Qt::AlignVCenter);

    // Only a choice of the user's sets the selection: refilling the menu moves its current row,
    // which must start nothing.
    connect(m_picker, &Picker::currentChanged, this, [this](int index) {
        // An index outside m_rows, such as -1 for no current row, names no model and changes
        // nothing.
        if (index < 0 || index >= m_rows.size())
            return;
        m_controller->setSelection(m_side, m_rows[index].repoID);
        Q_EMIT picked();
    });
    connect(store, &ModelStore::modelsChanged, this, &CompareColumnHeader::refill);
    connect(controller, &CompareController::selectionChanged, this, [this](int changed) {
        if (changed == m_side)
            refill();
    });
    connect(controller, &CompareController::stateChanged, this, [this](int changed) {
        if (changed == m_side)
            showState();
    });
    connect(controller, &CompareController::statsChanged, this, [this](int changed) {
        if (changed == m_side)
            showStats();
    });
    // The signals tell only of later changes, so the first contents are fetched here.
    refill();
    showState();
    showStats();
}

void CompareColumnHeader::refill() {
    const std::optional<QString>& selection = m_controller->selection(m_side);
    QList<CompareViewRules::PickerRow> rows = CompareViewRules::pickerRows(m_store->models(), selection);
    QComboBox* menu = m_picker->menu();
    if (rows != m_rows) {
        // Clearing and filling a combo box moves its current index; the block lasts until the end
        // of this branch.
        const QSignalBlocker blocker(menu);
        menu->clear();
        for (const CompareViewRules::PickerRow& row : rows)
            menu->addItem(row.title);
        m_rows = std::move(rows);
    }
    // Runs even when the rows are the same, since the selection alone may have changed. It looks
    // in m_rows because `rows` may have been moved from.
    m_picker->setCurrent(CompareViewRules::rowOf(m_rows, selection));
}

void CompareColumnHeader::showState() {
    const CompareController::ColumnState state = m_controller->state(m_side);
    // Any state other than loading and ready hides both marks.
    m_spinner->setVisible(state == CompareController::ColumnState::loading);
    m_dot->setVisible(state == CompareController::ColumnState::ready);
}

void CompareColumnHeader::showStats() {
    const std::optional<GenerationStats>& stats = m_controller->stats(m_side);
    m_stats->setText(stats ? CompareViewRules::statsText(*stats) : QString());
    m_stats->setVisible(stats.has_value());
}
