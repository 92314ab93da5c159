#include "Views/Settings/ShortcutsSettings.h"

#include "DesignSystem/OrvikTheme.h"
#include "ViewModels/ShortcutList.h"
#include "Views/Settings/SettingsSection.h"
#include "Views/Shared/FormRow.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/Surface.h"

#include <QPainter>
#include <algorithm>

namespace {

constexpr double kChipRadius = 6;

// The keys in the code font on a tinted, rounded chip.
class KeyChip : public PlainLabel {
public:
    explicit KeyChip(const QString& keys)
        : PlainLabel(keys, OrvikTheme::code(), [] { return OrvikTheme::textPrimary; }) {
        setContentsMargins(8, 2, 8, 2);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            Surface::paint(p, QRectF(rect()), kChipRadius, OrvikTheme::surfaceSecondary.resolve(this));
        }
        PlainLabel::paintEvent(event);
    }
};

} // namespace

ShortcutsSettings::ShortcutsSettings(QWidget* parent) : SettingsForm(parent) {
    setObjectName(QStringLiteral("ShortcutsSettings"));
    SettingsSection* list = addSection();
    QList<FormRow*> rows;
    int titleWidth = FormRow::titleWidth;
    for (const ShortcutList::Row& r : ShortcutList::rows()) {
        auto* chip = new KeyChip(r.keys);
        chip->setObjectName(QStringLiteral("ShortcutKeys"));
        auto* row = new FormRow(r.action, chip);
        row->setObjectName(QStringLiteral("ShortcutRow"));
        list->addRow(row);
        rows.append(row);
        titleWidth = std::max(titleWidth, row->title()->fontMetrics().horizontalAdvance(r.action) + 4);
    }
    // Some actions are longer than a form's title column: widen it for every row alike.
    for (FormRow* row : rows)
        row->title()->setFixedWidth(titleWidth);
}
