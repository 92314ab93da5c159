#include "Views/Chat/TemplatePickerRules.h"

namespace TemplatePickerRules {

QList<Section> sections(const QStringList& categories, const QList<PromptTemplate>& builtIns,
                        const QList<PromptTemplate>& userTemplates, const QString& filter) {
    QList<Section> result;
    for (const QString& category : categories) {
        Section section{category, {}};
        for (const QList<PromptTemplate>* list : {&builtIns, &userTemplates})
            for (const PromptTemplate& t : *list)
                if (t.category == category &&
                    (filter.isEmpty() || t.name.contains(filter, Qt::CaseInsensitive)))
                    section.templates.append(t);
        if (!section.templates.isEmpty())
            result.append(std::move(section));
    }
    return result;
}

} // namespace TemplatePickerRules
