#pragma once

#include "Models/PromptTemplate.h"

#include <QList>
#include <QObject>
#include <QStringList>

// The built-in prompt templates and the user's own from prompt-templates.json.
class PromptLibrary : public QObject {
    Q_OBJECT
public:
    explicit PromptLibrary(QObject* parent = nullptr);

    const QList<PromptTemplate>& userTemplates() const { return m_userTemplates; }
    // Every assignment writes the file; only a different list notifies.
    void setUserTemplates(const QList<PromptTemplate>& templates);

    // The 56 built-in templates, drawn once per run with fresh ids.
    static const QList<PromptTemplate>& builtIns();
    // Every distinct category, those of the built-ins first.
    QStringList categories() const;

Q_SIGNALS:
    void userTemplatesChanged();

private:
    QList<PromptTemplate> m_userTemplates;
};
