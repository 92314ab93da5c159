#include "Services/PromptLibrary.h"

#include "Services/PersistenceService.h"

namespace {
const QString kDocumentName = QStringLiteral("prompt-templates");
}

PromptLibrary::PromptLibrary(QObject* parent) : QObject(parent) {
    userTemplates_ = PersistenceService::loadDocument<QList<PromptTemplate>>(kDocumentName)
                         .value_or(QList<PromptTemplate>());
}

void PromptLibrary::setUserTemplates(const QList<PromptTemplate>& templates) {
    const bool changed = templates != userTemplates_;
    userTemplates_ = templates;
    PersistenceService::saveDocument(userTemplates_, kDocumentName);
    if (changed)
        emit userTemplatesChanged();
}

QStringList PromptLibrary::categories() const {
    QStringList names;
    for (const QList<PromptTemplate>* list : {&builtIns(), &userTemplates_})
        for (const PromptTemplate& t : *list)
            if (!names.contains(t.category))
                names.append(t.category);
    return names;
}
