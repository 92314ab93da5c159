#include "DesignSystem/WindowAppearance.h"

#include "DesignSystem/OrvikStyle.h"
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"
#include "Platform/SystemAppearance.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

namespace {

constexpr const char* kForcedProperty = "orvikForcedAppearance";
constexpr const char* kAppliedProperty = "orvikAppliedAppearance";

std::optional<Appearance> forcedAppearance(const QWidget* widget) {
    // A popup or dialog takes the appearance of the window it was opened from.
    for (const QWidget* w = widget ? widget->window() : nullptr; w;
         w = w->parentWidget() ? w->parentWidget()->window() : nullptr) {
        const QVariant forced = w->property(kForcedProperty);
        if (forced.isValid())
            return Appearance(forced.toInt());
    }
    return std::nullopt;
}

void applyPalette(QWidget* window) {
    const Appearance appearance = WindowAppearance::appearanceOf(window);
    window->setPalette(WindowAppearance::palette(appearance));
    window->setProperty(kAppliedProperty, int(appearance));
    window->update();
}

} // namespace

WindowAppearance& WindowAppearance::shared() {
    static WindowAppearance* instance = new WindowAppearance; // lives until the process ends
    return *instance;
}

WindowAppearance::WindowAppearance() {
    connect(&SystemAppearance::shared(), &SystemAppearance::prefersDarkChanged, this,
            &WindowAppearance::refresh);
    connect(&ThemeStore::shared(), &ThemeStore::modeChanged, this, &WindowAppearance::refresh);
    connect(&ThemeStore::shared(), &ThemeStore::accentChoiceChanged, this, [this] {
        restyleWindows();
        Q_EMIT changed();
    });
    refresh();
}

void WindowAppearance::install() {
    if (m_installed)
        return;
    m_installed = true;
    QApplication::setStyle(new OrvikStyle);
    QApplication::setFont(OrvikTheme::body());
    qApp->installEventFilter(this);
    restyleWindows();
}

Appearance WindowAppearance::appearanceOf(const QWidget* widget) {
    if (const std::optional<Appearance> forced = forcedAppearance(widget))
        return *forced;
    return shared().m_applicationAppearance;
}

void WindowAppearance::forceAppearance(QWidget* window, std::optional<Appearance> appearance) {
    window = window->window();
    window->setProperty(kForcedProperty, appearance ? QVariant(int(*appearance)) : QVariant());
    applyPalette(window);
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top != window && top->parentWidget() && top->parentWidget()->window() == window)
            applyPalette(top);
    Q_EMIT shared().changed();
}

QPalette WindowAppearance::palette(Appearance a) {
    QPalette p;
    const QColor background = OrvikTheme::background.resolve(a);
    const QColor surface = OrvikTheme::surface.resolve(a);
    const QColor secondary = OrvikTheme::surfaceSecondary.resolve(a);
    const QColor text = OrvikTheme::textPrimary.resolve(a);
    const QColor tertiary = OrvikTheme::textTertiary.resolve(a);
    const QColor border = OrvikTheme::border.resolve(a);
    const QColor accent = OrvikTheme::accent().resolve(a);
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool disabled = group == QPalette::Disabled;
        p.setColor(group, QPalette::Window, background);
        p.setColor(group, QPalette::WindowText, disabled ? tertiary : text);
        p.setColor(group, QPalette::Base, surface);
        p.setColor(group, QPalette::AlternateBase, secondary);
        p.setColor(group, QPalette::Text, disabled ? tertiary : text);
        p.setColor(group, QPalette::Button, surface);
        p.setColor(group, QPalette::ButtonText, disabled ? tertiary : text);
        p.setColor(group, QPalette::BrightText, Qt::white);
        p.setColor(group, QPalette::PlaceholderText, tertiary);
        p.setColor(group, QPalette::Light, surface);
        p.setColor(group, QPalette::Midlight, secondary);
        p.setColor(group, QPalette::Mid, border);
        p.setColor(group, QPalette::Dark, border);
        p.setColor(group, QPalette::Shadow, border);
        p.setColor(group, QPalette::Highlight, disabled ? secondary : accent);
        p.setColor(group, QPalette::HighlightedText, disabled ? tertiary : QColor(Qt::white));
        p.setColor(group, QPalette::ToolTipBase, surface);
        p.setColor(group, QPalette::ToolTipText, text);
        p.setColor(group, QPalette::Link, accent);
        p.setColor(group, QPalette::LinkVisited, accent);
    }
    return p;
}

bool WindowAppearance::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Polish && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        if (widget->isWindow() && widget->property(kAppliedProperty).isNull())
            applyPalette(widget);
    }
    return QObject::eventFilter(watched, event);
}

void WindowAppearance::refresh() {
    Appearance next = Appearance::light;
    switch (ThemeStore::shared().mode()) {
    case ThemeStore::Mode::system:
        next = SystemAppearance::shared().prefersDark() ? Appearance::dark : Appearance::light;
        break;
    case ThemeStore::Mode::light:
        next = Appearance::light;
        break;
    case ThemeStore::Mode::dark:
        next = Appearance::dark;
        break;
    }
    if (next == m_applicationAppearance)
        return;
    m_applicationAppearance = next;
    restyleWindows();
    Q_EMIT changed();
}

void WindowAppearance::restyleWindows() {
    if (!m_installed)
        return;
    for (QWidget* window : QApplication::topLevelWidgets())
        applyPalette(window);
}
