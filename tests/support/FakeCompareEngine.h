#pragma once

// Compare-window engines that load and reply on the test's command, and the factory that makes
// them, with one log of what every engine did.

#include "ViewModels/CompareEngine.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

namespace TestSupport {

class FakeCompareEngine final : public CompareEngine {
public:
    FakeCompareEngine(std::shared_ptr<QStringList> log, bool completeLoadsAtOnce)
        : m_log(std::move(log)), m_completeAtOnce(completeLoadsAtOnce) {}

    QCoro::Task<> load(LocalModel model) override;
    QCoro::Task<> unload() override;
    std::optional<LocalModel> currentModel() const override { return m_model; }
    void startSession(const Conversation& conversation) override;
    ChannelReceiver<GenerationEvent> generate(const QString& prompt, const GenerationParams& params) override;

    // The load waiting for the test ends with the model loaded, or with a load failure (a sentence
    // that is not empty).
    bool isLoading() const { return m_loadGate.isValid(); }
    void completeLoad();
    void failLoad(const QString& underlying);

    // Session starts, or replies, throw noModelLoaded while these are set.
    bool failSessionStart = false;
    bool failGenerate = false;

    // The reply under way, driven piece by piece.
    bool isReplying() const { return m_reply.isValid() && !m_replyEnded; }
    void sendToken(const QString& text);
    void sendStats(const GenerationStats& stats);
    void finishReply();
    void failReply(const QString& sentence);

    QStringList prompts;
    QList<GenerationParams> params; // of each prompt
    QList<Conversation> sessions;
    int unloads = 0;

private:
    std::shared_ptr<QStringList> m_log;
    bool m_completeAtOnce;
    std::optional<LocalModel> m_model;
    ChannelSender<QString> m_loadGate; // empty: success; text: the failure
    ChannelSender<GenerationEvent> m_reply;
    bool m_replyEnded = false;
};

// Makes fake engines, keeping track of every one made (without keeping it alive).
struct FakeCompareEngines {
    std::shared_ptr<QStringList> log = std::make_shared<QStringList>(); // "load a/b", "unload a/b"
    std::shared_ptr<QList<std::weak_ptr<FakeCompareEngine>>> made =
        std::make_shared<QList<std::weak_ptr<FakeCompareEngine>>>();
    bool completeLoadsAtOnce = false;

    CompareEngineFactory factory();
    // The engine made n-th (from 0); null once it is gone.
    std::shared_ptr<FakeCompareEngine> engine(int n) const;
    int count() const { return int(made->size()); }
    // How many engines are still alive.
    int alive() const;
};

} // namespace TestSupport
