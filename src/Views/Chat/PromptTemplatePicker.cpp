/*
 * Builds a two-pane picker, with a filtered template list on the left and either a hint or the
 * chosen template on the right. Selecting a row looks its template up by id and passes it through
 * select() to showDetail(), which makes one field for each variable. Typed text gathers in
 * m_values, and useTemplate() renders the template with it. The list is refilled by rebuildList()
 * whenever the filter, the user's templates or the palette change, with m_rebuilding raised so
 * that the selection handler stays quiet. The choice lives in m_selected, apart from the rows, so
 * it outlasts a refill.
 */
#include "Views/Chat/PromptTemplatePicker.h"

#include "DesignSystem/OrvikTheme.h"
#include "Services/PromptLibrary.h"
#include "Views/Chat/TemplatePickerRules.h"
#include "Views/Shared/AutoGrowTextEdit.h"
#include "Views/Shared/PlainLabel.h"
#include "Views/Shared/Separator.h"
#include "Views/Shared/StyledButton.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

namespace {

// Template rows keep their id here as a string; heading rows carry none.
constexpr int kIdRole = Qt::UserRole;
// The greatest height of the template text in pixels, past which it scrolls.
constexpr int kTextScrollHeight = 110;
constexpr int kFieldLines = 4;

} // namespace

// Members are initialised in the order the header declares them, and later ones use earlier ones
// as parents: m_detail must come before m_hint and m_chosen, and m_chosen before the label, field
// box and button inside it.
PromptTemplatePicker::PromptTemplatePicker(PromptLibrary* library, QWidget* parent)
    : QWidget(parent), m_library(library), m_filter(new QLineEdit(this)), m_list(new QTreeWidget(this)),
      m_detail(new QStackedWidget(this)), m_hint(new QWidget(m_detail)), m_chosen(new QWidget(m_detail)),
      m_name(new PlainLabel(
          {}, OrvikTheme::bodyEmphasis(), [] { return OrvikTheme::textPrimary; }, m_chosen)),
      m_text(new PlainLabel(
          {}, OrvikTheme::caption(), [] { return OrvikTheme::textSecondary; }, nullptr)),
      m_fieldBox(new QWidget(m_chosen)), m_fieldLayout(new QVBoxLayout(m_fieldBox)),
      m_use(new StyledButton(StyledButton::Style::prominent, QStringLiteral("Use Template"),
                             StyledButton::Metrics{OrvikTheme::bodyEmphasis(), 12, 4, 26, 6}, m_chosen)) {
    setObjectName(QStringLiteral("promptTemplatePicker"));
    // The extra pixel is for the divider between the panes: 230 + 1 + 300 = 531.
    setFixedSize(kListWidth + 1 + kDetailWidth, kHeight);

    auto* list = new QWidget(this);
    list->setObjectName(QStringLiteral("list"));
    list->setFixedWidth(kListWidth);
    auto* listColumn = new QVBoxLayout(list);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(0);
    auto* filterBox = new QVBoxLayout;
    filterBox->setContentsMargins(8, 8, 8, 8);
    m_filter->setObjectName(QStringLiteral("templateFilter"));
    m_filter->setPlaceholderText(QStringLiteral("Filter templates"));
    m_filter->setClearButtonEnabled(false);
    m_filter->setFont(OrvikTheme::body());
    filterBox->addWidget(m_filter);
    listColumn->addLayout(filterBox);
    m_list->setObjectName(QStringLiteral("templateList"));
    m_list->setHeaderHidden(true);
    m_list->setRootIsDecorated(false);
    m_list->setIndentation(10);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A click still selects a row, but the keyboard focus stays where it was, for instance in the
    // filter.
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->viewport()->setAutoFillBackground(false);
    listColumn->addWidget(m_list, 1);

    m_detail->setObjectName(QStringLiteral("detail"));
    m_detail->setFixedWidth(kDetailWidth);
    auto* hintLayout = new QVBoxLayout(m_hint);
    auto* hintText = new PlainLabel(
        QStringLiteral("Select a template"), OrvikTheme::body(), [] { return OrvikTheme::textTertiary; },
        m_hint);
    hintText->setObjectName(QStringLiteral("selectHint"));
    hintLayout->addWidget(hintText, 0, Qt::AlignCenter);

    auto* column = new QVBoxLayout(m_chosen);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);
    m_name->setObjectName(QStringLiteral("templateName"));
    m_name->setWordWrap(true);
    column->addWidget(m_name);
    auto* scroll = m_textScroll = new QScrollArea(m_chosen);
    scroll->setObjectName(QStringLiteral("templateTextScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    m_text->setObjectName(QStringLiteral("templateText"));
    m_text->setWordWrap(true);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_text->setAutoFillBackground(false);
    // The scroll area takes ownership here, which is why the label was created without a parent.
    scroll->setWidget(m_text);
    column->addWidget(scroll);
    m_fieldLayout->setContentsMargins(0, 0, 0, 0);
    m_fieldLayout->setSpacing(12);
    column->addWidget(m_fieldBox);
    column->addStretch(1);
    m_use->setObjectName(QStringLiteral("useTemplate"));
    column->addWidget(m_use);

    m_detail->addWidget(m_hint);
    m_detail->addWidget(m_chosen);
    m_detail->setCurrentWidget(m_hint);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(list);
    auto* divider = new Separator(Qt::Vertical, Separator::Weight::full, this);
    divider->setObjectName(QStringLiteral("paneDivider"));
    row->addWidget(divider);
    row->addWidget(m_detail);

    connect(m_filter, &QLineEdit::textChanged, this, &PromptTemplatePicker::rebuildList);
    connect(m_library, &PromptLibrary::userTemplatesChanged, this, &PromptTemplatePicker::rebuildList);
    // Runs on each selection change, including those rebuildList() causes, which the flag filters
    // out. An empty selection leaves the detail pane as it is.
    connect(m_list, &QTreeWidget::itemSelectionChanged, this, [this] {
        if (m_rebuilding)
            return;
        const QList<QTreeWidgetItem*> chosen = m_list->selectedItems();
        if (chosen.isEmpty())
            return;
        const QString id = chosen.first()->data(0, kIdRole).toString();
        // The row holds only an id, so the template is searched for in the built-ins first and
        // then in the user's own. If neither has it, the detail pane does not change.
        for (const QList<PromptTemplate>* source : {&PromptLibrary::builtIns(), &m_library->userTemplates()})
            for (const PromptTemplate& t : *source)
                if (t.id.toString() == id) {
                    select(t);
                    return;
                }
    });
    connect(m_use, &QAbstractButton::clicked, this, &PromptTemplatePicker::useTemplate);
    rebuildList();
    // A null event stands for the first run: it sets the list's colours and skips both the base
    // class call and a second rebuild.
    changeEvent(nullptr);
}

void PromptTemplatePicker::rebuildList() {
    // Reselecting a row below emits itemSelectionChanged at once. Without this flag that would
    // reach select() and recreate the fields on each filter keystroke, taking the focus and cursor
    // from a field in use.
    m_rebuilding = true;
    m_list->clear();
    QFont header = OrvikTheme::caption();
    header.setWeight(QFont::DemiBold);
    // Resolved to a fixed colour here, so the headings need a rebuild when the palette changes.
    const QColor headerColor = OrvikTheme::textSecondary.resolve(this);
    const auto sections = TemplatePickerRules::sections(m_library->categories(), PromptLibrary::builtIns(),
                                                        m_library->userTemplates(), m_filter->text());
    for (const TemplatePickerRules::Section& section : sections) {
        auto* heading = new QTreeWidgetItem(m_list, {section.category});
        // Enabled but not selectable, so a click on a heading never reaches the template lookup.
        heading->setFlags(Qt::ItemIsEnabled);
        heading->setFont(0, header);
        heading->setForeground(0, headerColor);
        heading->setSizeHint(0, QSize(0, 26));
        for (const PromptTemplate& t : section.templates) {
            auto* item = new QTreeWidgetItem(heading, {t.name});
            item->setData(0, kIdRole, t.id.toString());
            item->setFont(0, OrvikTheme::body());
            item->setSizeHint(0, QSize(0, 24));
            // Restores the highlight on the new row. If the filter hides the chosen template, only
            // its row goes: m_selected and the detail pane keep it, and the highlight returns once
            // the filter lets it through.
            if (m_selected && t.id == m_selected->id)
                item->setSelected(true);
        }
        heading->setExpanded(true);
    }
    m_rebuilding = false;
}

void PromptTemplatePicker::select(const PromptTemplate& chosen) {
    // Stores a copy, so the detail pane does not depend on the library's lists staying unchanged.
    m_selected = chosen;
    showDetail();
}

// Recreates the fields from m_selected and m_values. The old fields are deleted immediately, so
// this must not be called from a signal of one of them.
void PromptTemplatePicker::showDetail() {
    qDeleteAll(m_fields);
    m_fields.clear();
    if (!m_selected) {
        m_detail->setCurrentWidget(m_hint);
        return;
    }
    m_name->setText(m_selected->name);
    m_text->setText(m_selected->templateText);
    // As tall as the text, up to its limit; beyond that it scrolls.
    const int textWidth = kDetailWidth - 2 * 16;
    // The width is the pane's 300 less the column's 16 px margins, 268, and must follow those
    // margins. Text 60 px tall gets 60, and text 200 px tall gets 110.
    m_textScroll->setFixedHeight(std::min(kTextScrollHeight, m_text->heightForWidth(textWidth)));
    for (const QString& name : m_selected->variables()) {
        auto* field = new AutoGrowTextEdit(kFieldLines, m_fieldBox);
        field->setObjectName(QStringLiteral("variable:") + name);
        field->setSubmitsOnReturn(false);
        field->setFrameShape(QFrame::StyledPanel);
        field->setFont(OrvikTheme::body());
        field->setPlaceholderText(name);
        // Only what is typed makes an entry: an untouched field leaves its placeholder in the text.
        const auto known = m_values.constFind(name);
        // Values are kept by variable name, not by template, so text typed for a name reappears in
        // another template that uses the same name. It is filled in before the connection below,
        // so restoring it does not write to m_values.
        if (known != m_values.constEnd())
            field->setPlainText(known.value());
        // Emptying a field keeps its entry, now with an empty string, which differs from a field
        // that was never touched.
        connect(field, &QPlainTextEdit::textChanged, this,
                [this, field, name] { m_values.insert(name, field->toPlainText()); });
        m_fieldLayout->addWidget(field);
        m_fields.append(field);
    }
    // A hidden box takes no room in the column, so a template without variables leaves no gap.
    m_fieldBox->setVisible(!m_fields.isEmpty());
    m_detail->setCurrentWidget(m_chosen);
}

void PromptTemplatePicker::useTemplate() {
    if (!m_selected)
        return;
    // The signal goes out before the window closes, so directly connected receivers run while the
    // picker is still open.
    Q_EMIT used(m_selected->render(m_values));
    // window() returns the picker itself when it has no host, and then nothing is closed.
    if (QWidget* host = window(); host != this)
        host->close();
}

// Sets the list's colours, which are resolved against this widget and so must be set again after a
// palette change or a move to another parent. Other events go only to the base class.
void PromptTemplatePicker::changeEvent(QEvent* event) {
    if (event)
        QWidget::changeEvent(event);
    if (event && event->type() != QEvent::PaletteChange && event->type() != QEvent::ParentChange)
        return;
    // The list's headings take their colour anew.
    QPalette rows = m_list->palette();
    rows.setColor(QPalette::Base, Qt::transparent);
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        rows.setColor(group, QPalette::Highlight, OrvikTheme::accentSubtle().resolve(this));
        rows.setColor(group, QPalette::HighlightedText, OrvikTheme::textPrimary.resolve(this));
    }
    // This palette change is delivered to the list and not to the picker, so it does not call this
    // handler again.
    m_list->setPalette(rows);
    if (event)
        rebuildList();
}
