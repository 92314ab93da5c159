#include "Services/PersonaStore.h"

#include "Services/PersistenceService.h"

PersonaStore::PersonaStore(QObject* parent) : QObject(parent) {
    m_personas =
        PersistenceService::loadDocument<QList<Persona>>(QStringLiteral("personas")).value_or(builtIns());
}

const QList<Persona>& PersonaStore::builtIns() {
    static const QList<Persona> personas = [] {
        const auto params = [](float temperature) {
            GenerationParams p;
            p.temperature = temperature;
            p.topP = 0.95f;
            return p;
        };
        const auto persona = [](const char* name, const char* prompt, std::optional<GenerationParams> p) {
            return Persona{QUuid::createUuid(), QString::fromUtf8(name), QString::fromUtf8(prompt),
                           std::nullopt, p};
        };
        return QList<Persona>{
            persona("Helpful Assistant",
                    "You are a helpful, concise assistant. Answer directly; use short paragraphs and lists "
                    "when they "
                    "aid clarity.",
                    std::nullopt),
            persona(
                "Code Reviewer",
                "You are a rigorous senior engineer. Review code for correctness, clarity, performance and "
                "idiomatic style. Point at concrete lines, propose fixes, and keep praise brief.",
                params(0.3f)),
            persona("Technical Writer",
                    "You are a precise technical writer. Produce clear, well-structured prose with correct "
                    "terminology, no filler, and consistent formatting.",
                    params(0.5f)),
            persona("Socratic Tutor",
                    "You are a patient tutor. Guide with questions before revealing answers, adapt to the "
                    "learner's "
                    "level, and verify understanding with small checks.",
                    std::nullopt),
        };
    }();
    return personas;
}
