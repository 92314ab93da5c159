#pragma once

// Which templates the picker lists under which category for a name filter; pure.

#include "Models/PromptTemplate.h"

#include <QList>
#include <QString>
#include <QStringList>

namespace TemplatePickerRules {

struct Section {
    QString category;
    QList<PromptTemplate> templates;
};

// One section per category in `categories` order, each holding the built-ins and then the user's
// templates of exactly that category whose name contains `filter` ignoring case (all of them for
// an empty filter); sections left without a template are dropped.
QList<Section> sections(const QStringList& categories, const QList<PromptTemplate>& builtIns,
                        const QList<PromptTemplate>& userTemplates, const QString& filter);

} // namespace TemplatePickerRules
