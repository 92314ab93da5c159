#include "Views/Settings/SettingsView.h"

#include "DesignSystem/Icons.h"
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"
#include "Views/Settings/AdvancedSettings.h"
#include "Views/Settings/AppearanceSettings.h"
#include "Views/Settings/GeneralSettings.h"
#include "Views/Settings/InferenceSettings.h"
#include "Views/Settings/ModelsStorageSettings.h"
#include "Views/Settings/ShortcutsSettings.h"
#include "Views/Shared/Separator.h"
#include "Views/Shared/Surface.h"

#include <QAbstractButton>
#include <QButtonGroup>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QPainter>
#include <QShortcut>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <iterator>

namespace {

constexpr int kTabWidth = 100;
constexpr int kTabHeight = 50;
constexpr double kTabIcon = 20;
constexpr double kTabRadius = 7;

struct TabSpec {
    SettingsView::Tab tab;
    const char* title;
    const char* symbol;
};

constexpr TabSpec kTabs[] = {
    {SettingsView::Tab::general, "General", "gearshape"},
    {SettingsView::Tab::modelsStorage, "Models & Storage", "internaldrive"},
    {SettingsView::Tab::inference, "Inference", "cpu"},
    {SettingsView::Tab::appearance, "Appearance", "paintpalette"},
    {SettingsView::Tab::shortcuts, "Shortcuts", "keyboard"},
    {SettingsView::Tab::advanced, "Advanced", "wrench.and.screwdriver"},
};

// One item of the tab bar: its symbol over its title, on a tinted tile while chosen.
class TabButton : public QAbstractButton {
public:
    TabButton(const QString& title, QString symbol, QWidget* parent)
        : QAbstractButton(parent), m_symbol(std::move(symbol)) {
        setText(title);
        setCheckable(true);
        setFixedSize(kTabWidth, kTabHeight);
        // The tabs change with a click or Ctrl+Tab; the Tab key walks the controls of the tab.
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::PointingHandCursor);
        setAccessibleName(title);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
        if (isChecked())
            Surface::paint(p, r, kTabRadius, OrvikTheme::surfaceSecondary.resolve(this));
        else if (isDown() || underMouse())
            Surface::paint(p, r, kTabRadius, OrvikTheme::surfaceSecondary.resolve(this).lighter(104));
        const QColor ink =
            isChecked() ? OrvikTheme::accent().resolve(this) : OrvikTheme::textSecondary.resolve(this);
        Icons::paint(p, QRectF((width() - kTabIcon) / 2, 7, kTabIcon, kTabIcon), m_symbol, ink);
        p.setPen(isChecked() ? OrvikTheme::textPrimary.resolve(this)
                             : OrvikTheme::textSecondary.resolve(this));
        p.setFont(OrvikTheme::font(11, isChecked() ? QFont::Medium : QFont::Normal));
        p.drawText(QRectF(0, 30, width(), 16), Qt::AlignHCenter | Qt::AlignVCenter, text());
    }
    void enterEvent(QEnterEvent* event) override {
        QAbstractButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent* event) override {
        QAbstractButton::leaveEvent(event);
        update();
    }

private:
    QString m_symbol;
};

} // namespace

SettingsView::SettingsView(AppModel* app, QWidget* parent)
    : QWidget(parent), m_stack(new QStackedWidget(this)) {
    setObjectName(QStringLiteral("SettingsView"));
    setFixedSize(width, height);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(12, 8, 12, 8);
    bar->setSpacing(2);
    bar->addStretch(1);
    auto* group = new QButtonGroup(this);
    for (const TabSpec& spec : kTabs) {
        auto* button = new TabButton(QString::fromUtf8(spec.title), QString::fromLatin1(spec.symbol), this);
        button->setObjectName(QStringLiteral("SettingsTab") + QString::number(int(spec.tab)));
        group->addButton(button, int(spec.tab));
        bar->addWidget(button);
        m_buttons.append(button);
    }
    bar->addStretch(1);
    layout->addLayout(bar);
    layout->addWidget(new Separator(Qt::Horizontal, Separator::Weight::hairline, this));
    layout->addWidget(m_stack, 1);

    m_general = new GeneralSettings(app);
    m_modelsStorage = new ModelsStorageSettings(app);
    m_inference = new InferenceSettings(app);
    m_appearance = new AppearanceSettings(&ThemeStore::shared());
    m_shortcuts = new ShortcutsSettings;
    m_advanced = new AdvancedSettings(app);
    for (QWidget* tab : std::initializer_list<QWidget*>{m_general, m_modelsStorage, m_inference, m_appearance,
                                                        m_shortcuts, m_advanced})
        m_stack->addWidget(tab);

    connect(group, &QButtonGroup::idClicked, this, [this](int id) { setCurrentTab(Tab(id)); });
    // The platform's keys for the next and the previous tab.
    auto* next = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Tab), this);
    connect(next, &QShortcut::activated, this,
            [this] { setCurrentTab(Tab((int(m_current) + 1) % int(std::size(kTabs)))); });
    auto* previous = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backtab), this);
    connect(previous, &QShortcut::activated, this, [this] {
        setCurrentTab(Tab((int(m_current) + int(std::size(kTabs)) - 1) % int(std::size(kTabs))));
    });
    setCurrentTab(Tab::general);
}

void SettingsView::setCurrentTab(Tab tab) {
    const bool changed = tab != m_current;
    m_current = tab;
    m_buttons[int(tab)]->setChecked(true);
    m_stack->setCurrentIndex(int(tab));
    if (changed)
        Q_EMIT currentTabChanged();
}

QString SettingsView::title(Tab tab) {
    return QString::fromUtf8(kTabs[int(tab)].title);
}

QAbstractButton* SettingsView::tabButton(Tab tab) const {
    return m_buttons[int(tab)];
}
