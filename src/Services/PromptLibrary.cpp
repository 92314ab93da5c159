#include "Services/PromptLibrary.h"

#include "Services/PersistenceService.h"

namespace {
const QString kDocumentName = QStringLiteral("prompt-templates");
}

PromptLibrary::PromptLibrary(QObject* parent) : QObject(parent) {
    m_userTemplates = PersistenceService::loadDocument<QList<PromptTemplate>>(kDocumentName)
                          .value_or(QList<PromptTemplate>());
}

void PromptLibrary::setUserTemplates(const QList<PromptTemplate>& templates) {
    const bool changed = templates != m_userTemplates;
    m_userTemplates = templates;
    PersistenceService::saveDocument(m_userTemplates, kDocumentName);
    if (changed)
        Q_EMIT userTemplatesChanged();
}

QStringList PromptLibrary::categories() const {
    QStringList names;
    for (const QList<PromptTemplate>* list : {&builtIns(), &m_userTemplates})
        for (const PromptTemplate& t : *list)
            if (!names.contains(t.category))
                names.append(t.category);
    return names;
}
