/*
 * Builds a form that edits three values of the theme store: the mode, the accent colour and the
 * chat text size. ControlBinding ties each control to its value, with lists that turn a position
 * in the control into a value and back. The preview label follows the text size separately, by
 * listening to the store. The small widgets defined here paint the accent swatches and the
 * preview's frame, resolving theme colours each time they paint.
 */
#include "Views/Settings/AppearanceSettings.h"

#include "DesignSystem/AccentChoice.h"
#include "DesignSystem/ChatTextSizeSteps.h"
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"
#include "Views/Settings/SettingsSection.h"
#include "Views/Shared/ControlBinding.h"
#include "Views/Shared/FormRow.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/SegmentedControl.h"
#include "Views/Shared/Surface.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QSlider>
#include <QStringList>
#include <QVBoxLayout>

namespace {

constexpr double kFaceDiameter = 22;
constexpr double kRingGap = 3;
constexpr double kRingWidth = 2;
// 22 + 2 * (3 + 2) = 32 px, just enough for the face, the gap and the ring on both sides.
constexpr int kSwatchSide = int(kFaceDiameter + 2 * (kRingGap + kRingWidth));
constexpr double kPreviewRadius = 10;
constexpr int kPreviewPadding = 12;

// Matched to AccentChoices::allCases() by position alone: a new accent needs its name here at the
// same index, or the constructor's lookup runs past the end.
const QStringList& swatchNames() {
    static const QStringList names{QStringLiteral("Emerald"), QStringLiteral("Graphite"),
                                   QStringLiteral("Sky"), QStringLiteral("Amber"), QStringLiteral("Rose")};
    return names;
}

// A round face of one accent colour; the current choice carries a ring around it.
class Swatch : public QAbstractButton {
public:
    // Strong focus lets a swatch be reached by Tab as well as by a click, which is when the dotted
    // ring in paintEvent matters.
    Swatch(AccentChoice choice, QWidget* parent) : QAbstractButton(parent), m_choice(choice) {
        setCheckable(true);
        setFixedSize(kSwatchSide, kSwatchSide);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    // A press chooses the swatch: it never unchecks itself.
    void nextCheckState() override {}

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF centre = QRectF(rect()).center();
        const double face = kFaceDiameter / 2;
        p.setPen(Qt::NoPen);
        p.setBrush(AccentChoices::color(m_choice).resolve(this));
        p.drawEllipse(centre, face, face);
        // The ring's stroke lies wholly outside the gap around the face.
        const double ring = face + kRingGap + kRingWidth / 2;
        // The ring's radius is 11 + 3 + 1 = 15, so its 2 px stroke covers 14 to 16 and ends at the
        // edge of the 32 px box. Checked is tested first: a swatch that is both chosen and focused
        // shows the solid ring only.
        if (isChecked()) {
            p.setPen(QPen(OrvikTheme::textPrimary.resolve(this), kRingWidth));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(centre, ring, ring);
        } else if (hasFocus()) {
            p.setPen(QPen(OrvikTheme::textTertiary.resolve(this), 1, Qt::DotLine));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(centre, ring, ring);
        }
    }

private:
    AccentChoice m_choice;
};

// The preview's rounded, outlined surface.
class PreviewFrame : public QWidget {
public:
    // Adding the content to the layout makes it a child of the frame, which then owns it. The
    // padding keeps it clear of the rounded outline.
    explicit PreviewFrame(QWidget* content) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(kPreviewPadding, kPreviewPadding, kPreviewPadding, kPreviewPadding);
        layout->addWidget(content);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        Surface::paint(p, QRectF(rect()), kPreviewRadius, OrvikTheme::surface.resolve(this),
                       OrvikTheme::border.resolve(this));
    }
};

// Makes a letter of fixed size for one end of the slider. The marks show the direction of the
// scale and do not follow the chosen text size.
PlainLabel* sizeMark(double pixelSize, QWidget* parent) {
    auto* mark = new PlainLabel(
        QStringLiteral("A"), OrvikTheme::font(pixelSize), [] { return OrvikTheme::textSecondary; }, parent);
    mark->setAlignment(Qt::AlignCenter);
    return mark;
}

} // namespace

AppearanceSettings::AppearanceSettings(ThemeStore* theme, QWidget* parent)
    : SettingsForm(parent), m_theme(theme),
      m_mode(new SegmentedControl({QStringLiteral("System"), QStringLiteral("Light"), QStringLiteral("Dark")},
                                  SegmentedControl::Size::small)),
      m_size(new QSlider(Qt::Horizontal)) {
    setObjectName(QStringLiteral("AppearanceSettings"));
    SettingsSection* look = addSection();

    m_mode->setObjectName(QStringLiteral("ThemeModePicker"));
    look->addRow(new FormRow(QStringLiteral("Theme:"), m_mode));
    // The labels given to m_mode and the entries of allModes() are linked by position, so both
    // must keep the same order.
    ControlBinding::bind(m_mode, ControlBinding::choice(Bindable(theme->mode), ThemeStore::allModes()));

    auto* swatchRow = new QWidget;
    auto* swatchLayout = new QHBoxLayout(swatchRow);
    swatchLayout->setContentsMargins(0, 0, 0, 0);
    // A swatch's box is as wide as its ring.
    swatchLayout->setSpacing(12);
    // One list both creates the swatches and binds them below, so that m_swatches[i] stands for
    // choices[i].
    const QList<AccentChoice>& choices = AccentChoices::allCases();
    for (qsizetype i = 0; i < choices.size(); ++i) {
        auto* swatch = new Swatch(choices[i], swatchRow);
        swatch->setObjectName(QStringLiteral("Swatch") + swatchNames()[i]);
        // The swatch draws no text, so its name reaches the user through the tooltip and assistive
        // tools through the accessible name.
        swatch->setToolTip(swatchNames()[i]);
        swatch->setAccessibleName(swatchNames()[i]);
        swatchLayout->addWidget(swatch);
        m_swatches.append(swatch);
    }
    look->addRow(new FormRow(QStringLiteral("Accent:"), swatchRow));
    // Bound after the loop, when the list holds all the swatches.
    ControlBinding::bind(m_swatches, ControlBinding::choice(Bindable(theme->accentChoice), choices));

    SettingsSection* text = addSection(QStringLiteral("Chat text size"));
    m_size->setObjectName(QStringLiteral("ChatTextSizeSlider"));
    m_size->setAccessibleName(QStringLiteral("Size"));
    // The slider counts stops, not sizes: with five sizes it would run from 0 to 4. This range
    // keeps its value a valid index for the at() call in the binding below.
    m_size->setRange(0, int(ChatTextSizeSteps::sizes().size()) - 1);
    // Qt's default page step is 10, which would leap over several stops at once; this moves one
    // stop per page key or click in the groove.
    m_size->setPageStep(1);
    m_size->setTickPosition(QSlider::TicksBelow);
    m_size->setTickInterval(1);
    auto* sliderRow = new QWidget;
    auto* sliderLayout = new QHBoxLayout(sliderRow);
    sliderLayout->setContentsMargins(0, 0, 0, 0);
    sliderLayout->setSpacing(10);
    sliderLayout->addWidget(sizeMark(11, sliderRow));
    sliderLayout->addWidget(m_size, 1);
    sliderLayout->addWidget(sizeMark(17, sliderRow));
    auto* sizeRow = new FormRow(QStringLiteral("Size"), sliderRow);
    // An empty alignment lets the slider's row fill the space it is given; with an alignment set,
    // the layout would hold it to its size hint.
    sizeRow->layout()->setAlignment(sliderRow, Qt::Alignment());
    text->addRow(sizeRow);
    // A stored size between stops (the default 13.5) shows at the stop drawn like it.
    ControlBinding::bind(
        m_size, Bindable(theme->chatFontSize)
                    .through<int>([](const double& size) { return int(ChatTextSizeSteps::indexOf(size)); },
                                  [](const int& stop) { return ChatTextSizeSteps::sizes().at(stop); }));

    // Starts from the stored size itself, not from the slider's stop, so a stored 13.5 is
    // previewed at 13.5 even though the slider rests on a neighbouring stop.
    m_preview =
        new PlainLabel(QStringLiteral("Live preview — the quick brown fox jumps over the lazy dog."),
                       OrvikTheme::font(theme->chatFontSize()), [] { return OrvikTheme::textPrimary; });
    m_preview->setObjectName(QStringLiteral("ChatTextPreview"));
    m_preview->setWordWrap(true);
    m_preview->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    text->addRow(new PreviewFrame(m_preview));
    // Reads the size anew from the store at each change, whichever control or code made it.
    theme->chatFontSize.onChange(this,
                                 [this] { m_preview->setFont(OrvikTheme::font(m_theme->chatFontSize())); });
}
