#pragma once

#include "Models/Persona.h"

#include <QList>
#include <QObject>

// The personas of the run: those of personas.json, else the four built-in ones. Read only.
class PersonaStore : public QObject {
    Q_OBJECT
public:
    explicit PersonaStore(QObject* parent = nullptr);

    const QList<Persona>& personas() const { return m_personas; }

Q_SIGNALS:
    void personasChanged();

private:
    // Drawn once per run, with fresh ids.
    static const QList<Persona>& builtIns();

    QList<Persona> m_personas;
};
