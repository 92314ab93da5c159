#include "ViewModels/CompareController.h"

#include "Concurrency/Async.h"
#include "Engine/ThinkTagParser.h"
#include "Hub/ModelStore.h"
#include "Platform/PlatformText.h"
#include "Services/MemoryAdvisor.h"
#include "ViewModels/AppModel.h"
#include "ViewModels/CompareColumnReply.h"
#include "ViewModels/GenerationReader.h"

#include <QDateTime>
#include <QUuid>
#include <exception>
#include <utility>

CompareController::CompareController(QObject* parent) : CompareController(Environment{}, parent) {}

CompareController::CompareController(Environment environment, QObject* parent)
    : QObject(parent), m_environment(std::move(environment)) {
    if (!m_environment.makeEngine)
        m_environment.makeEngine = makeInferenceCompareEngine;
    if (!m_environment.physicalMemory)
        m_environment.physicalMemory = MemoryAdvisor::physicalMemoryBytes;
    for (auto& session : m_sessions)
        session = scratchConversation(std::nullopt);
    for (int side = 0; side < kColumns; ++side)
        m_replySources[side] = new CompareColumnReply(this, side, this);
}

// Engines still held are released with the controller: each one's destructor stops its reply and
// frees its model.
CompareController::~CompareController() = default;

QString CompareController::tightSentence() {
    return PlatformText::text(QStringLiteral("Both models together are a tight fit for this Mac's memory."));
}

QString CompareController::refusedSentence() {
    return QStringLiteral("These two models do not fit in memory together \u2014 pick smaller ones.");
}

Conversation CompareController::scratchConversation(std::optional<QString> modelID) {
    Conversation conversation;
    conversation.id = QUuid::createUuid();
    conversation.title = QStringLiteral("New Chat");
    conversation.modelID = std::move(modelID);
    conversation.createdAt = conversation.updatedAt = QDateTime::currentDateTimeUtc();
    return conversation;
}

void CompareController::setSelection(int side, std::optional<QString> repoID) {
    if (m_selection[side] == repoID)
        return;
    m_selection[side] = std::move(repoID);
    Q_EMIT selectionChanged(side);
}

void CompareController::setState(int side, ColumnState state) {
    if (m_states[side] == state)
        return;
    m_states[side] = state;
    Q_EMIT stateChanged(side);
}

void CompareController::setOutput(int side, QString text) {
    if (m_outputs[side] == text)
        return;
    m_outputs[side] = std::move(text);
    Q_EMIT outputChanged(side);
}

void CompareController::setThinking(int side, QString text) {
    if (m_thinking[side] == text)
        return;
    m_thinking[side] = std::move(text);
    Q_EMIT thinkingChanged(side);
}

void CompareController::setGenerating(int side, bool generating) {
    if (m_generating[side] == generating)
        return;
    m_generating[side] = generating;
    Q_EMIT generatingChanged(side);
}

void CompareController::setStats(int side, std::optional<GenerationStats> stats) {
    if (!stats && !m_stats[side])
        return;
    m_stats[side] = stats;
    Q_EMIT statsChanged(side);
}

void CompareController::setRamWarning(std::optional<QString> warning) {
    if (m_ramWarning == warning)
        return;
    m_ramWarning = std::move(warning);
    Q_EMIT ramWarningChanged();
}

std::shared_ptr<CompareEngine> CompareController::takeEngine(int side) {
    std::shared_ptr<CompareEngine> engine = std::exchange(m_engines[side], nullptr);
    setState(side, ColumnState::empty);
    return engine;
}

bool CompareController::canSend(const QString& prompt) const {
    if (prompt.trimmed().isEmpty())
        return false;
    for (int side = 0; side < kColumns; ++side) {
        if (m_states[side] != ColumnState::ready || m_generating[side])
            return false;
    }
    return true;
}

QCoro::Task<> CompareController::loadSelection(AppModel& app) {
    return loadSelection(*app.store());
}

QCoro::Task<> CompareController::loadSelection(const ModelStore& store) {
    return applySelection(QPointer<CompareController>(this), &store);
}

QCoro::Task<> CompareController::applySelection(QPointer<CompareController> self, const ModelStore* store) {
    if (!self || self->m_closed)
        co_return;
    // A run waits for the one under way and then works from the selection as it stands, so a
    // column that run already brought in line is not loaded again.
    auto locking = self->m_runs.lock();
    AsyncMutex::Guard run = co_await locking;
    if (!self || self->m_closed)
        co_return;

    std::array<std::optional<LocalModel>, kColumns> models;
    qint64 combined = 0; // a selection the store no longer holds counts nothing
    for (int side = 0; side < kColumns; ++side) {
        if (self->m_selection[side])
            models[side] = store->model(*self->m_selection[side]);
        if (models[side])
            combined += models[side]->sizeBytes;
    }
    // The same bounds as a single model's fit, applied to the pair before anything loads.
    switch (MemoryAdvisor::verdict(combined, self->m_environment.physicalMemory())) {
    case MemoryAdvisor::Verdict::fits:
        self->setRamWarning(std::nullopt);
        break;
    case MemoryAdvisor::Verdict::tight:
        self->setRamWarning(tightSentence());
        break;
    case MemoryAdvisor::Verdict::tooLarge:
        self->setRamWarning(refusedSentence());
        co_return;
    }

    for (int side = 0; side < kColumns; ++side) {
        if (!models[side]) {
            if (std::shared_ptr<CompareEngine> old = self->takeEngine(side))
                co_await old->unload();
            if (!self || self->m_closed)
                co_return;
            continue;
        }
        const std::shared_ptr<CompareEngine>& held = self->m_engines[side];
        if (held) {
            const std::optional<LocalModel> current = held->currentModel();
            if (current && current->repoID == models[side]->repoID)
                continue;
        }
        co_await loadColumn(self, side, *models[side]);
        if (!self || self->m_closed)
            co_return;
    }
}

QCoro::Task<> CompareController::loadColumn(QPointer<CompareController> self, int side, LocalModel model) {
    self->setState(side, ColumnState::loading);
    // The model a column held goes before the next one comes, so the two never share memory and a
    // failed load leaves the column without an engine rather than with a hidden one.
    if (std::shared_ptr<CompareEngine> old = std::exchange(self->m_engines[side], nullptr)) {
        co_await old->unload();
        if (!self)
            co_return;
    }
    if (self->m_closed) {
        self->setState(side, ColumnState::empty);
        co_return;
    }

    std::shared_ptr<CompareEngine> engine = self->m_environment.makeEngine();
    std::exception_ptr failure;
    try {
        co_await engine->load(model);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || self->m_closed) {
        // Torn down meanwhile: what this load produced goes at once.
        if (!failure)
            co_await engine->unload();
        if (self)
            self->setState(side, ColumnState::empty);
        co_return;
    }
    if (!failure) {
        Conversation session = scratchConversation(model.repoID);
        try {
            engine->startSession(session);
            self->m_sessions[side] = std::move(session);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await engine->unload();
            if (!self)
                co_return;
        }
    }
    if (failure) {
        self->setState(side, ColumnState::empty);
        self->setRamWarning(sentenceOf(failure));
        co_return;
    }
    self->m_engines[side] = std::move(engine);
    self->setState(side, ColumnState::ready);
}

void CompareController::broadcast(const QString& prompt, const GenerationParams& params) {
    for (int side = 0; side < kColumns; ++side) {
        if (!m_engines[side])
            continue;
        setOutput(side, QString());
        setThinking(side, QString());
        setStats(side, std::nullopt);
        setGenerating(side, true);
        const quint64 reply = ++m_replies[side];
        QPointer<CompareController> self(this);
        std::shared_ptr<CompareEngine> engine = m_engines[side];
        spawnDetached(this, [self, engine, prompt, params, side, reply] {
            return runReply(self, engine, prompt, params, side, reply);
        });
    }
}

QCoro::Task<> CompareController::runReply(QPointer<CompareController> self,
                                          std::shared_ptr<CompareEngine> engine, QString prompt,
                                          GenerationParams params, int side, quint64 reply) {
    // The reply holds its engine until its stream ends; it writes only while its column shows it.
    auto current = [&] {
        return self && self->m_replies[side] == reply;
    };
    auto fail = [&](std::exception_ptr error) {
        if (!current())
            return;
        self->setOutput(side, self->m_outputs[side] + QStringLiteral("\n*") + sentenceOf(error) + u'*');
        self->setGenerating(side, false);
    };
    if (!current())
        co_return;
    ChannelReceiver<GenerationEvent> stream;
    try {
        stream = engine->generate(prompt, params);
    } catch (...) {
        fail(std::current_exception());
        co_return;
    }
    // Nothing stops a compare reply but a newer one or the engine's unload, which ends the stream.
    GenerationReader reader(stream, Clock::system(), CancellationToken());
    auto show = [&](const QString& answer, const QString& thinking) {
        if (!answer.isEmpty()) {
            self->m_outputs[side] += answer;
            Q_EMIT self->outputChanged(side);
        }
        if (!thinking.isEmpty()) {
            self->m_thinking[side] += thinking;
            Q_EMIT self->thinkingChanged(side);
        }
    };
    try {
        for (;;) {
            auto next = reader.next();
            const GenerationReader::Batch batch = co_await next;
            // A newer reply owns the column: this one goes quiet.
            if (!current())
                co_return;
            show(batch.answer, batch.thinking);
            if (batch.stats)
                self->setStats(side, batch.stats);
            if (batch.failure)
                std::rethrow_exception(batch.failure);
            if (batch.ended)
                break;
        }
    } catch (...) {
        const std::exception_ptr error = std::current_exception();
        if (current()) {
            const ThinkTagParser::Output rest = reader.finish();
            show(rest.answer, rest.thinking);
        }
        fail(error);
        co_return;
    }
    // A tag's possible start held back at the end belongs to the text it was in.
    const ThinkTagParser::Output rest = reader.finish();
    show(rest.answer, rest.thinking);
    self->setGenerating(side, false);
}

QCoro::Task<> CompareController::teardown() {
    m_closed = true;
    std::array<std::shared_ptr<CompareEngine>, kColumns> engines;
    // A column still loading empties too; its load sees the controller closed and unloads.
    for (int side = 0; side < kColumns; ++side)
        engines[side] = takeEngine(side);
    // One after the other; each unload stops that engine's reply first. Nothing of the controller
    // is touched after the first wait, so it may go meanwhile.
    for (const auto& engine : engines) {
        if (engine)
            co_await engine->unload();
    }
}
