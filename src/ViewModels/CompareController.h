#pragma once

#include "Concurrency/AsyncMutex.h"
#include "Engine/EngineValues.h"
#include "Models/Conversation.h"
#include "Models/GenerationParams.h"
#include "ViewModels/CompareEngine.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

class AppModel;
class ModelStore;
class ReplySource;

// The model behind the compare window: two columns, left (0) and right (1), each with the model the
// user chose, a private engine that holds it and that model's last reply. A pair is admitted by the
// joint memory rule, loaded one model after the other, sent one prompt at once and unloaded when the
// window goes away. Used only on the main thread.
//
// A column holds an engine exactly while it is ready: an engine that a later choice replaces or
// empties is stopped and unloaded before anything else loads, so the two models on screen are the
// only ones in memory. Runs of loadSelection() go one at a time, each from the selection as it then
// stands, so overlapping picker changes never load a column twice.
class CompareController : public QObject {
    Q_OBJECT

public:
    enum class ColumnState { empty, loading, ready };

    static constexpr int kColumns = 2;
    // The memory rule's two sentences, in this platform's words.
    static QString tightSentence();
    static QString refusedSentence();

    struct Environment {
        CompareEngineFactory makeEngine;         // none: engines on the runtime
        std::function<quint64()> physicalMemory; // none: the installed memory
    };

    explicit CompareController(QObject* parent = nullptr);
    explicit CompareController(Environment environment, QObject* parent = nullptr);
    ~CompareController() override;

    const std::optional<QString>& selection(int side) const { return m_selection[side]; }
    void setSelection(int side, std::optional<QString> repoID);
    ColumnState state(int side) const { return m_states[side]; }
    const QString& output(int side) const { return m_outputs[side]; }
    const QString& thinking(int side) const { return m_thinking[side]; }
    bool generating(int side) const { return m_generating[side]; }
    const std::optional<GenerationStats>& stats(int side) const { return m_stats[side]; }
    const std::optional<QString>& ramWarning() const { return m_ramWarning; }
    const std::shared_ptr<CompareEngine>& engine(int side) const { return m_engines[side]; }
    const Conversation& session(int side) const { return m_sessions[side]; }
    // The column's last reply as its assistant bubble reads it; owned by the controller.
    ReplySource* reply(int side) const { return m_replySources[side]; }

    // Brings both columns in line with the selection, after the memory rule; failures end up in
    // ramWarning and the column's state. Waits for a run still under way first.
    QCoro::Task<> loadSelection(AppModel& app);
    QCoro::Task<> loadSelection(const ModelStore& store);

    // Sends the prompt, as given, to every column that has an engine and returns at once.
    void broadcast(const QString& prompt, const GenerationParams& params);

    // Stops and unloads both engines, one after the other, and empties both columns. A load still
    // under way unloads what it produces, and nothing loads after this.
    QCoro::Task<> teardown();

    // Whether the window may send `prompt`: text beyond white space, both columns ready and no
    // reply streaming.
    bool canSend(const QString& prompt) const;

Q_SIGNALS:
    void selectionChanged(int side);
    void stateChanged(int side);
    void outputChanged(int side);
    void thinkingChanged(int side);
    void generatingChanged(int side);
    void statsChanged(int side);
    void ramWarningChanged();

private:
    static QCoro::Task<> runReply(QPointer<CompareController> self, std::shared_ptr<CompareEngine> engine,
                                  QString prompt, GenerationParams params, int side, quint64 reply);
    static QCoro::Task<> applySelection(QPointer<CompareController> self, const ModelStore* store);
    static QCoro::Task<> loadColumn(QPointer<CompareController> self, int side, LocalModel model);
    static Conversation scratchConversation(std::optional<QString> modelID);

    void setState(int side, ColumnState state);
    void setOutput(int side, QString text);
    void setThinking(int side, QString text);
    void setGenerating(int side, bool generating);
    void setStats(int side, std::optional<GenerationStats> stats);
    void setRamWarning(std::optional<QString> warning);
    // Takes the column's engine away and marks the column empty; the caller unloads it.
    std::shared_ptr<CompareEngine> takeEngine(int side);

    Environment m_environment;
    std::array<std::optional<QString>, kColumns> m_selection;
    std::array<ColumnState, kColumns> m_states{ColumnState::empty, ColumnState::empty};
    std::array<QString, kColumns> m_outputs;
    std::array<QString, kColumns> m_thinking;
    std::array<bool, kColumns> m_generating{false, false};
    std::array<std::optional<GenerationStats>, kColumns> m_stats;
    std::optional<QString> m_ramWarning;
    std::array<std::shared_ptr<CompareEngine>, kColumns> m_engines;
    std::array<Conversation, kColumns> m_sessions;
    std::array<ReplySource*, kColumns> m_replySources{};

    std::array<quint64, kColumns> m_replies{0, 0}; // the reply each column shows; older ones go quiet
    AsyncMutex m_runs;                             // one run of loadSelection at a time
    bool m_closed = false;                         // torn down: nothing loads any more
};
