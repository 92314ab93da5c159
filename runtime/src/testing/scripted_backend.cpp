/*
 * Plays back a script.json where a real model would generate text. Loading parses the script into
 * turns of steps, then waits, fails or allocates as its load section says, and yields a container
 * that answers each call with the next turn. A call goes from the session to the container's
 * respond, which walks the steps, emits text chunks and a completion, and leaves the messages in
 * the prompt cache. Named gates, shared by the whole process, let a test hold a load or a turn at
 * a known step until it opens them. The loader registers itself during static initialization.
 */
#include "testing/scripted_backend.h"

#include "core/buffer.h"
#include "generation/session_engine.h"
#include "models/json.h"
#include "models/registry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <orvik/model_files.h>
#include <set>
#include <sstream>

namespace orvik {

namespace fs = std::filesystem;
using simdjson::dom::object;

namespace {

const std::string kScript = "script.json";

// The one mutex guards both containers: openGate changes them under it and notifies, waiters test
// them under it. The condition variable is the _any kind because only that one can wait with a
// stop token.
struct Gates {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::set<std::string> open;
    // Counts each opening, so a waiter woken by one still passes when the gates are closed
    // again before it runs (a test's tear-down right after its last check).
    std::map<std::string, unsigned long> openings;

    // Built on first use, which the language makes safe when a loading thread and a test thread
    // arrive together.
    static Gates& shared() {
        static Gates gates;
        return gates;
    }

    // False when stopped first.
    bool wait(const std::string& name, std::stop_token stop) {
        // The count is read under the lock openGate takes, so no opening falls between this read
        // and the wait. With a count of 2 on entry, an opening followed by closeAllGates leaves
        // the name closed but the count at 3, and the waiter passes. An opening closed again
        // before entry does not count.
        std::unique_lock lock(mutex);
        const unsigned long before = openings[name];
        return changed.wait(lock, stop, [&] { return open.count(name) > 0 || openings[name] != before; });
    }
};

// False when stopped first.
bool sleepUntil(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    // Nothing ever notifies this local condition variable: it is there because its wait ends on a
    // stop request as well as at the deadline, which a plain sleep cannot do.
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    return !cv.wait_until(lock, stop, deadline, [] { return false; });
}

// The cast is needed because a duration in fractional seconds does not convert by itself to the
// clock's whole ticks.
bool sleepFor(double secondsToWait, std::stop_token stop) {
    return sleepUntil(std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(secondsToWait)),
                      stop);
}

// The kind decides which field counts: text is the chunk, the gate's name or the error message,
// seconds belongs to delay and bytes to allocate. An echo uses none of them.
struct Step {
    enum class Kind { chunk, echo, delay, wait, error, allocate } kind;
    std::string text;
    double seconds = 0;
    size_t bytes = 0;
};

// Optionals left unset are filled by respond with what it counted or measured. With completion
// false the turn ends after its steps without a Completion event.
struct Turn {
    std::vector<Step> steps;
    bool completion = true;
    std::optional<int64_t> promptTokens, generatedTokens;
    std::optional<double> promptTime, generateTime;
    StopReason reason = StopReason::stop;
};

struct Script {
    double loadDelay = 0;
    std::string loadGate, loadError;
    size_t loadMemory = 0;
    size_t cacheBytesPerToken = 0;
    std::vector<Turn> turns;
};

// The keys are tried in this order and the first one found decides, so a step with both "chunk"
// and "delay" is a chunk and its delay is ignored.
Step parseStep(object o) {
    if (auto chunk = json::stringField(o, "chunk", kScript))
        return {Step::Kind::chunk, *chunk};
    // "echo": false counts as no echo at all, and the search goes on with the next key.
    if (json::boolField(o, "echo", kScript).value_or(false))
        return {Step::Kind::echo, {}};
    if (auto delay = json::numberField(o, "delay", kScript))
        return {Step::Kind::delay, {}, std::max(0.0, *delay)};
    if (auto gate = json::stringField(o, "wait", kScript))
        return {Step::Kind::wait, *gate};
    if (auto error = json::stringField(o, "error", kScript))
        return {Step::Kind::error, *error};
    // Clamped before the cast, since -1 turned into a size_t would ask for the largest size there
    // is.
    if (auto bytes = json::intField(o, "allocate", kScript))
        return {Step::Kind::allocate, {}, 0, size_t(std::max<int64_t>(0, *bytes))};
    json::fail(kScript, "steps", "holds a step of no known kind");
}

Turn parseTurn(object o) {
    Turn turn;
    if (auto steps = json::field(o, "steps")) {
        simdjson::dom::array list;
        if (steps->get_array().get(list) != simdjson::SUCCESS)
            json::fail(kScript, "steps", "is not a list");
        for (auto s : list) {
            object step;
            if (s.get_object().get(step) != simdjson::SUCCESS)
                json::fail(kScript, "steps", "holds a step that is not an object");
            turn.steps.push_back(parseStep(step));
        }
    }
    // A boolean only switches the event on or off. An object leaves it on and fixes some of its
    // numbers, so the boolean form has to be recognised before the value is read as an object.
    if (auto flag = json::field(o, "completion"); flag && flag->type() == simdjson::dom::element_type::BOOL) {
        turn.completion = bool(*flag);
    } else if (auto c = json::objectField(o, "completion", kScript)) {
        turn.promptTokens = json::intField(*c, "promptTokenCount", kScript);
        turn.generatedTokens = json::intField(*c, "generationTokenCount", kScript);
        turn.promptTime = json::numberField(*c, "promptTime", kScript);
        turn.generateTime = json::numberField(*c, "generateTime", kScript);
        auto reason = json::stringField(*c, "stopReason", kScript).value_or("stop");
        if (reason == "length")
            turn.reason = StopReason::length;
        else if (reason == "cancelled")
            turn.reason = StopReason::cancelled;
        else if (reason != "stop")
            json::fail(kScript, "stopReason", "must be stop, length or cancelled");
    }
    return turn;
}

// Both sections may be missing: a script without "load" loads at once, and one without "turns"
// answers each call with an empty reply and a completion.
Script parseScript(const std::string& text) {
    json::Document doc(text, kScript);
    Script script;
    if (auto load = json::objectField(doc.root(), "load", kScript)) {
        script.loadDelay = json::numberField(*load, "delay", kScript).value_or(0.0);
        script.loadGate = json::stringField(*load, "wait", kScript).value_or("");
        script.loadError = json::stringField(*load, "error", kScript).value_or("");
        script.loadMemory =
            size_t(std::max<int64_t>(0, json::intField(*load, "memory", kScript).value_or(0)));
        script.cacheBytesPerToken =
            size_t(std::max<int64_t>(0, json::intField(*load, "cacheBytesPerToken", kScript).value_or(0)));
    }
    if (auto turns = json::field(doc.root(), "turns")) {
        simdjson::dom::array list;
        if (turns->get_array().get(list) != simdjson::SUCCESS)
            json::fail(kScript, "turns", "is not a list");
        for (auto t : list) {
            object turn;
            if (t.get_object().get(turn) != simdjson::SUCCESS)
                json::fail(kScript, "turns", "holds a turn that is not an object");
            script.turns.push_back(parseTurn(turn));
        }
    }
    return script;
}

double since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Roles are not counted, only the contents, so this agrees with what adopt can match.
int64_t textBytes(const std::vector<ChatMessage>& messages) {
    int64_t bytes = 0;
    for (const auto& m : messages)
        bytes += int64_t(m.content.size());
    return bytes;
}

// Holds the messages of the last turn and its reply; a token is a byte of their texts.
class ScriptedPromptCache final : public PromptCache {
public:
    ScriptedPromptCache(const void* owner, size_t bytesPerToken)
        : owner_(owner), bytesPerToken_(bytesPerToken) {}

    int64_t tokenCount() const override { return count_.load(); }
    size_t bytes() const override { return size_t(count_.load()) * bytesPerToken_; }
    const void* owner() const { return owner_; }

    // The bytes `messages` share with the cached ones from the start, at most `limit`.
    int64_t adopt(const std::vector<ChatMessage>& messages, int64_t limit) {
        // Nothing is changed here, only counted. With "hi" and "yes" cached and "hi", "yes",
        // "more" asked, 2 + 3 = 5 bytes are shared; with "hello" cached and "help" asked in the
        // same role, 3 are.
        int64_t common = 0;
        for (size_t i = 0; i < messages.size() && i < messages_.size(); ++i) {
            const auto& a = messages[i];
            const auto& b = messages_[i];
            if (a.role != b.role)
                break;
            const auto [x, y] =
                std::mismatch(a.content.begin(), a.content.end(), b.content.begin(), b.content.end());
            common += int64_t(x - a.content.begin());
            // Only a message equal to its very end on both sides lets the next one count, since a
            // prefix is broken at its first difference.
            if (x != a.content.end() || y != b.content.end())
                break;
        }
        return std::min(common, limit);
    }

    void hold(std::vector<ChatMessage> messages) {
        // Counted before the move, which leaves `messages` without its texts.
        count_.store(textBytes(messages));
        messages_ = std::move(messages);
    }

private:
    const void* owner_;
    size_t bytesPerToken_;
    std::vector<ChatMessage> messages_;
    // Atomic so that the size can be asked for while a turn runs. The messages have no lock of
    // their own: respond reaches them with the container's compute_ held.
    std::atomic<int64_t> count_{0};
};

// One script serves all sessions of the container, which advance through its turns together.
// compute_ is held for a whole response and mutex_ only for moments around the transcript, so a
// test can read the transcript while a turn stands at a gate.
class ScriptedContainer final : public ModelContainer {
public:
    explicit ScriptedContainer(Script script)
        : ModelContainer(kScriptedModelType), script_(std::move(script)) {
        // Held for the container's lifetime, so that a loaded script occupies memory as weights
        // would.
        if (script_.loadMemory > 0)
            weights_ = Buffer::allocate(script_.loadMemory);
    }

    std::shared_ptr<PromptCache> newPromptCache() const override {
        return std::make_shared<ScriptedPromptCache>(this, script_.cacheBytesPerToken);
    }
    std::unique_ptr<detail::SessionEngine> newSessionEngine(std::shared_ptr<ModelContainer> self,
                                                            std::shared_ptr<PromptCache> cache) override;

    std::vector<std::vector<ChatMessage>> transcript() const {
        std::lock_guard lock(mutex_);
        return transcript_;
    }

    std::string respond(const std::vector<ChatMessage>& messages, const GenerateParameters& parameters,
                        std::stop_token stop, const EventCallback& emit, ScriptedPromptCache& cache) {
        std::lock_guard turnLock(compute_);
        const int64_t promptBytes = textBytes(messages);
        // At least one byte of a non-empty prompt is left to compute: the same 10-byte prompt sent
        // twice reuses 9. The max keeps an empty prompt at 0 rather than -1.
        const int64_t reused = cache.adopt(messages, std::max<int64_t>(0, promptBytes - 1));
        std::vector<ChatMessage> held = messages;
        held.push_back({"assistant", {}});
        // Stores the prompt and the reply so far on each way out, a stop or a thrown error
        // included. It is declared after `held`, so it is destroyed first and still finds the
        // messages.
        struct Hold {
            ScriptedPromptCache& cache;
            std::vector<ChatMessage>& messages;
            ~Hold() { cache.hold(std::move(messages)); }
        } hold{cache, held};
        Turn turn;
        {
            // The index is the number of earlier calls, so it is read before this call is added.
            // With two turns, calls 0, 1, 2 and 3 play turns 0, 1, 1 and 1. The turn is copied, so
            // the lock need not outlast this block.
            std::lock_guard lock(mutex_);
            if (!script_.turns.empty())
                turn = script_.turns[std::min(transcript_.size(), script_.turns.size() - 1)];
            transcript_.push_back(messages);
        }
        const auto started = std::chrono::steady_clock::now();
        auto paced = started;
        std::optional<std::chrono::steady_clock::time_point> first;
        std::string reply;
        int64_t chunks = 0;
        StopReason reason = turn.reason;
        std::vector<std::shared_ptr<Buffer>> allocated; // the turn's allocations, freed when it ends
        for (const Step& step : turn.steps) {
            if (stop.stop_requested())
                return reply;
            // A chunk counts as one token whatever its length. The test comes before each step, so
            // with a limit of 2 the steps chunk, chunk, delay end with reason length and without
            // the delay, while two chunks alone keep the script's reason.
            if (parameters.maxTokens && chunks >= *parameters.maxTokens) {
                reason = StopReason::length;
                break;
            }
            switch (step.kind) {
            case Step::Kind::chunk:
            case Step::Kind::echo: {
                // An echo repeats the last message, so it needs at least one.
                std::string text = step.kind == Step::Kind::echo ? messages.back().content : step.text;
                if (!first)
                    first = std::chrono::steady_clock::now();
                ++chunks;
                reply += text;
                // Updated before the event goes out, so that a callback that throws still leaves
                // this chunk in the cache.
                held.back().content = reply;
                emit(TextChunk{std::move(text)});
                break;
            }
            case Step::Kind::delay: {
                // Delays count from the previous one's end, not from when the thread woke: a
                // script of 1 ms delays streams 1,000 pieces a second, whatever a wake-up costs.
                // A turn held up for longer (a gate, a loaded machine) starts counting afresh.
                const auto now = std::chrono::steady_clock::now();
                if (now - paced > std::chrono::milliseconds(100))
                    paced = now;
                paced += std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                    std::chrono::duration<double>(step.seconds));
                if (!sleepUntil(paced, stop))
                    return reply;
                break;
            }
            case Step::Kind::wait:
                if (!Gates::shared().wait(step.text, stop))
                    return reply;
                // The pace starts afresh here, so time spent at the gate is not taken off the
                // delays that follow.
                paced = std::chrono::steady_clock::now();
                break;
            case Step::Kind::error:
                throw ModelError(step.text);
            case Step::Kind::allocate:
                allocated.push_back(Buffer::allocate(step.bytes));
                break;
            }
        }
        // A stop that arrives during the last step also ends the turn without a completion.
        if (stop.stop_requested() || !turn.completion)
            return reply;
        // The prompt's time runs to the first chunk, or over the whole turn when it had none.
        const double promptTime =
            first ? std::chrono::duration<double>(*first - started).count() : since(started);
        // The script's own numbers win over the measured ones. By default the prompt is counted in
        // bytes but the reply in chunks.
        emit(Completion{turn.promptTokens.value_or(promptBytes), turn.generatedTokens.value_or(chunks),
                        turn.promptTime.value_or(promptTime),
                        turn.generateTime.value_or(first ? since(*first) : 0.0), reason, reused});
        return reply;
    }

private:
    Script script_;
    std::shared_ptr<Buffer> weights_;
    mutable std::mutex mutex_;
    std::mutex compute_;
    std::vector<std::vector<ChatMessage>> transcript_;
};

// Shares ownership of the container and the cache, so both live as long as the session.
class ScriptedSession final : public detail::SessionEngine {
public:
    ScriptedSession(std::shared_ptr<ScriptedContainer> container, std::shared_ptr<ScriptedPromptCache> cache)
        : container_(std::move(container)), cache_(std::move(cache)) {}
    std::string respond(const std::vector<ChatMessage>& messages, const GenerateParameters& parameters,
                        std::stop_token stop, const EventCallback& emit) override {
        return container_->respond(messages, parameters, stop, emit, *cache_);
    }

private:
    std::shared_ptr<ScriptedContainer> container_;
    std::shared_ptr<ScriptedPromptCache> cache_;
};

std::unique_ptr<detail::SessionEngine>
ScriptedContainer::newSessionEngine(std::shared_ptr<ModelContainer> self,
                                    std::shared_ptr<PromptCache> cache) {
    // The cast yields null for a cache of another kind, and the owner check turns away the cache
    // of another scripted model.
    auto own = std::dynamic_pointer_cast<ScriptedPromptCache>(cache);
    if (!own || own->owner() != this)
        throw std::invalid_argument("The prompt cache belongs to another model");
    return std::make_unique<ScriptedSession>(std::static_pointer_cast<ScriptedContainer>(self),
                                             std::move(own));
}

} // namespace

std::shared_ptr<ModelContainer> loadScriptedModel(const std::string& folder, const std::string&,
                                                  const std::string&) {
    const std::optional<std::string> text = readModelFile(folder, kScript, kMaxConfigFileBytes);
    if (!text)
        throw ModelError("The scripted model has no script.json");
    // Parsed before any waiting, so a malformed script fails at once. Delay, gate and error follow
    // in that order, which lets a test hold a load at its gate and then see it fail. The empty
    // stop tokens never stop, so only opening the gate ends that wait.
    Script script = parseScript(*text);
    if (script.loadDelay > 0)
        sleepFor(script.loadDelay, {});
    if (!script.loadGate.empty())
        Gates::shared().wait(script.loadGate, {});
    if (!script.loadError.empty())
        throw ModelError(script.loadError);
    return std::make_shared<ScriptedContainer>(std::move(script));
}

// Linking the testing library makes scripted folders loadable.
[[maybe_unused]] const bool kRegistered = [] {
    registerArchitecture({kScriptedModelType, loadScriptedModel, false});
    return true;
}();

namespace scripted {

void writeFolder(const std::string& folder, const std::string& scriptJson) {
    fs::create_directories(folder);
    // Written under a temporary name and then renamed, so that a reader finds the old content or
    // the new one, not half a file. The inner block closes the stream before the rename.
    auto write = [&](const char* name, const std::string& content) {
        const fs::path path = fs::path(folder) / name;
        const fs::path temporary = fs::path(folder) / (std::string(name) + ".tmp");
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << content;
            if (!out.flush())
                throw std::runtime_error(std::string("cannot write ") + name);
        }
        fs::rename(temporary, path);
    };
    write("config.json", std::string("{\"model_type\": \"") + kModelType + "\"}\n");
    write(kScript.c_str(), scriptJson);
}

void openGate(const std::string& name) {
    auto& gates = Gates::shared();
    std::lock_guard lock(gates.mutex);
    // The name stays in the set, so later waiters pass too until the gates are closed.
    gates.open.insert(name);
    ++gates.openings[name];
    gates.changed.notify_all();
}

void closeAllGates() {
    auto& gates = Gates::shared();
    std::lock_guard lock(gates.mutex);
    // The opening counts stay, as waiters still on their way out compare against them.
    gates.open.clear();
}

std::vector<std::vector<ChatMessage>> transcript(const ModelContainer& container) {
    if (auto* s = dynamic_cast<const ScriptedContainer*>(&container))
        return s->transcript();
    return {};
}

} // namespace scripted
} // namespace orvik
