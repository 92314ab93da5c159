/*
 * Loads a language model from its folder and runs chat turns on it. Loading checks the weights
 * against available memory, reads tokenizer and weights side by side and merges the stop tokens
 * from three sources. A turn renders and encodes the messages, reuses the part of the prompt the
 * cache already holds, computes the rest in pieces, then generates either token by token or in
 * diffusion blocks, emitting text as it goes. The container's compute lock is held throughout a
 * turn, and its serial ties each prompt cache to the container that made it.
 */
#include "generation/language_model.h"

#include "generation/block_diffusion.h"
#include "generation/sampler.h"
#include "generation/session_engine.h"
#include "generation/transformer_prompt_cache.h"
#include "models/config.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <future>
#include <limits>
#include <malloc.h>
#include <orvik/memory.h>
#include <orvik/model_files.h>
#include <span>
#include <string>
#include <unordered_set>

namespace orvik {

namespace fs = std::filesystem;

namespace {

// Decimal gigabytes with one digit after the point: 7340000000 gives "7.3 GB".
std::string gigabytes(uintmax_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f GB", double(bytes) / 1e9);
    return text;
}

// 4096 as "4,096".
std::string grouped(int64_t value) {
    // Works from the right so earlier insertions don't shift later ones: 1234567 becomes 1234,567
    // and then 1,234,567. `at` is signed because short numbers start at zero or below, which ends
    // the loop at once.
    std::string digits = std::to_string(value);
    for (auto at = static_cast<std::ptrdiff_t>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<size_t>(at), 1, ',');
    return digits;
}

// A turn whose prompt leaves no room for a reply, in the user's words.
std::string contextWindowSentence(int64_t promptTokens, int64_t window) {
    return "The prompt is " + grouped(promptTokens) + " tokens long, and the model's context window holds " +
           grouped(window) +
           " tokens, reply included. Shorten the message or its attachments, or start a new chat.";
}

double seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// The engine behind one chat session. It shares ownership of the container, so the model and
// tokenizer that `respond` refers to live as long as the session does.
class LanguageModelSession final : public detail::SessionEngine {
public:
    LanguageModelSession(std::shared_ptr<LanguageModelContainer> container,
                         std::shared_ptr<TransformerPromptCache> cache)
        : container_(std::move(container)), cache_(std::move(cache)) {}

    std::string respond(const std::vector<ChatMessage>& messages, const GenerateParameters& parameters,
                        std::stop_token stop, const EventCallback& emit) override {
        // Held until return, so sessions sharing a container take turns, and `emit` is called with
        // the lock held.
        std::lock_guard lock(container_->computeLock());
        // Read after the lock is taken, so waiting for another session's turn is not counted in
        // the timings.
        const auto started = std::chrono::steady_clock::now();
        const Transformer& model = container_->model();
        const auto& tokenizer = container_->tokenizer();
        // The template renders any BOS itself.
        std::vector<int32_t> prompt = tokenizer->encode(container_->renderPrompt(messages), false);
        // The `prompt.size() - 1` below would wrap around for an empty prompt.
        if (prompt.empty())
            throw ModelError("The prompt is empty after tokenization");
        // A prompt with no room left for a reply would be computed in full and then fail.
        const int64_t contextWindow = model.config().maxPositionEmbeddings;
        // A window of 4096 accepts 4095 prompt tokens but not 4096. Zero or less means no limit is
        // checked.
        if (contextWindow > 0 && int64_t(prompt.size()) >= contextWindow)
            throw ModelError(contextWindowSentence(int64_t(prompt.size()), contextWindow));

        // At least one token is computed anew, so that there are logits to sample from.
        const size_t common = size_t(cache_->adopt(prompt, prompt.size() - 1));

        const int64_t vocab = model.config().vocabSize;
        std::vector<float> logits(static_cast<size_t>(vocab));
        // At least 1, or the loop would not advance. With 1000 prompt tokens, 300 of them cached,
        // and a step of 512, the pieces are 512 and 188 tokens. Each run writes to the same
        // `logits`, and those of the last piece begin the reply.
        const size_t step = size_t(std::max(1, parameters.prefillStepSize));
        for (size_t at = common; at < prompt.size(); at += step) {
            // A cancel during the prompt returns an empty reply and emits no `Completion`.
            if (stop.stop_requested())
                return {};
            const size_t n = std::min(step, prompt.size() - at);
            bool done = cache_->run(prompt.data() + at, n, logits.data(), stop);
            if (!done)
                return {};
        }

        Sampler sampler(parameters);
        const size_t window = size_t(std::max(0, parameters.repetitionContextSize));
        // The repetition window starts out with the end of the prompt. `min` keeps the start from
        // wrapping below zero: a window of 20 over 8 tokens begins at 0.
        for (size_t i = prompt.size() - std::min(window, prompt.size()); i < prompt.size(); ++i)
            sampler.observe(prompt[i]);

        const std::vector<int32_t> stopList = container_->stopTokenIds();
        const std::unordered_set<int32_t> stopTokens(stopList.begin(), stopList.end());
        Tokenizer::StreamingDecoder decoder(tokenizer, true);
        std::string reply;
        int64_t generated = 0;
        StopReason reason = StopReason::stop;
        bool cancelled = false;
        std::optional<std::chrono::steady_clock::time_point> firstToken;
        // All text goes through here, so the emitted chunks joined together equal the returned
        // reply. Empty pieces are not emitted.
        auto deliver = [&](std::string text) {
            if (text.empty())
                return;
            reply += text;
            emit(TextChunk{std::move(text)});
        };
        if (model.config().diffusion.enabled) {
            // Each block is one piece of text.
            const BlockReply blocks =
                generateBlocks(*cache_, model.config().diffusion, sampler, logits, stopTokens,
                               parameters.maxTokens, stop, [&](std::span<const int32_t> block) {
                                   std::string text;
                                   for (const int32_t token : block)
                                       text += decoder.push(token);
                                   deliver(std::move(text));
                               });
            generated = blocks.generated;
            reason = blocks.reason;
            cancelled = blocks.cancelled;
            firstToken = blocks.firstToken;
        } else {
            for (;;) {
                // Matters on the first pass only, for a limit of zero or less; after that the
                // check below the delivery ends the loop.
                if (parameters.maxTokens && generated >= *parameters.maxTokens) {
                    reason = StopReason::length;
                    break;
                }
                requireFinite(logits);
                int32_t token = sampler.sample(logits);
                if (!firstToken)
                    firstToken = std::chrono::steady_clock::now();
                // The stop token is neither counted, observed nor decoded, and `reason` keeps its
                // initial value.
                if (stopTokens.contains(token))
                    break;
                ++generated;
                sampler.observe(token);
                deliver(decoder.push(token));
                // Checked after delivery, so the token just sampled stays in the partial reply.
                if (stop.stop_requested()) {
                    cancelled = true;
                    break;
                }
                // Checked before the model runs, since no one would sample from the logits: a
                // limit of 3 takes three samples but only two runs, and the third token does not
                // enter the cache here.
                if (parameters.maxTokens && generated >= *parameters.maxTokens) {
                    reason = StopReason::length;
                    break;
                }
                if (!cache_->run(&token, 1, logits.data(), stop)) {
                    cancelled = true;
                    break;
                }
            }
        }
        // Also done after a cancel, so text the decoder still holds reaches the reply.
        deliver(decoder.flush());
        // A cancelled turn returns what it has, without a `Completion`.
        if (cancelled)
            return reply;
        const auto ended = std::chrono::steady_clock::now();
        // With no token sampled, as for a limit of zero, the whole time counts as time to the
        // first token and generation takes zero seconds.
        if (!firstToken)
            firstToken = ended;
        emit(Completion{int64_t(prompt.size()), generated, seconds(*firstToken - started),
                        seconds(ended - *firstToken), reason, int64_t(common)});
        return reply;
    }

private:
    // Declared before `cache_` and so destroyed after it: the session lets go of the cache before
    // the model.
    std::shared_ptr<LanguageModelContainer> container_;
    std::shared_ptr<TransformerPromptCache> cache_;
};

// Numbers containers from 1. A serial, unlike an address, does not come back once its container is
// gone, so an old cache cannot pass for a new container's. The counter is atomic because loads may
// run on several threads.
uint64_t nextContainerSerial() {
    static std::atomic<uint64_t> serial{0};
    return ++serial;
}

} // namespace

// The base class is initialized first, so `model` can still be read for its type before it is
// moved into `model_`.
LanguageModelContainer::LanguageModelContainer(std::unique_ptr<Transformer> model,
                                               std::shared_ptr<Tokenizer> tokenizer,
                                               std::optional<ChatTemplate> chatTemplate,
                                               std::vector<int32_t> stopTokens)
    : ModelContainer(model->config().modelType), model_(std::move(model)), tokenizer_(std::move(tokenizer)),
      chatTemplate_(std::move(chatTemplate)), stopTokens_(std::move(stopTokens)),
      serial_(nextContainerSerial()) {}

std::shared_ptr<PromptCache> LanguageModelContainer::newPromptCache() const {
    return std::make_shared<TransformerPromptCache>(*model_, serial_);
}

std::unique_ptr<detail::SessionEngine>
LanguageModelContainer::newSessionEngine(std::shared_ptr<ModelContainer> self,
                                         std::shared_ptr<PromptCache> cache) {
    // The cast gives null for a null cache or one of another kind, and the serial rejects a cache
    // made by another container.
    auto own = std::dynamic_pointer_cast<TransformerPromptCache>(cache);
    if (!own || own->owner() != serial_)
        throw std::invalid_argument("The prompt cache belongs to another model");
    // `self` must own this very container; the downcast is not checked.
    return std::make_unique<LanguageModelSession>(std::static_pointer_cast<LanguageModelContainer>(self),
                                                  std::move(own));
}

std::string LanguageModelContainer::renderPrompt(const std::vector<ChatMessage>& messages) const {
    // A missing template surfaces here, on a turn, rather than at load time.
    if (!chatTemplate_)
        throw NoChatTemplateError("The model has no chat template");
    TemplateContext context;
    context.bosToken = tokenizer_->bosToken();
    context.eosToken = tokenizer_->eosToken();
    return chatTemplate_->render(messages, true, context);
}

std::shared_ptr<ModelContainer> loadLanguageModel(const std::string& folder, const std::string& configText,
                                                  const std::string& modelType) {
    ModelConfig config = parseModelConfig(modelType, configText);

    // The weights must fit before any of them is read.
    uintmax_t weightBytes = 0;
    // With the error code, a folder that cannot be opened yields no entries, so the sum stays 0
    // and the memory check passes. A file whose size cannot be read is left out of the sum.
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".safetensors" && entry.is_regular_file(ec))
            if (const uintmax_t bytes = entry.file_size(ec); !ec)
                weightBytes += bytes;
    const size_t available = memory::availableMemory();
    if (weightBytes > available)
        throw OutOfMemoryError("The model needs " + gigabytes(weightBytes) +
                               " of memory for its weights, but only " + gigabytes(available) +
                               " is available");

    // The tokenizer and the template are read while the weights are mapped and checked.
    auto reading = std::async(std::launch::async, [&folder] {
        // `folder` is captured by reference. That holds even if this function throws, because a
        // future from `std::async` waits for its task when destroyed.
        auto tokenizer = Tokenizer::fromFolder(folder);
        std::optional<ChatTemplate> chatTemplate;
        // Only a missing template is tolerated; other exceptions come out of `reading.get()`.
        try {
            chatTemplate = ChatTemplate::fromFolder(folder);
        } catch (const MissingChatTemplateError&) {
            // Loading succeeds; each turn then fails with NoChatTemplateError.
        }
        return std::make_pair(std::move(tokenizer), std::move(chatTemplate));
    });
    // Copied now because `config` is moved into the model below.
    const std::vector<int32_t> configStops = config.eosTokenIds;
    std::unique_ptr<Transformer> model;
    // Kept until the other task has finished: if both fail, the tokenizer's error is the one
    // thrown.
    std::exception_ptr weightsFailure;
    try {
        model = std::make_unique<Transformer>(std::move(config), SafetensorsArchive::openFolder(folder));
    } catch (...) {
        weightsFailure = std::current_exception();
    }
    auto [tokenizer, chatTemplate] = reading.get(); // a tokenizer failure first, as when it was read first
    if (weightsFailure)
        std::rethrow_exception(weightsFailure);

    std::vector<int32_t> stopTokens;
    std::unordered_set<int32_t> seen;
    // Keeps the first of equal ids, in the order added: 2 from the config, 2 and 7 from the
    // generation config and 7 from the tokenizer give 2, 7.
    auto addStop = [&](int32_t id) {
        if (seen.insert(id).second)
            stopTokens.push_back(id);
    };
    for (int32_t id : configStops)
        addStop(id);
    // Adds to the config's stop tokens instead of replacing them.
    if (auto text = readModelFile(folder, "generation_config.json", kMaxConfigFileBytes))
        for (int32_t id : parseEosTokenIds(*text, "generation_config.json"))
            addStop(id);
    if (auto eos = tokenizer->eosTokenId())
        addStop(*eos);

#if defined(__GLIBC__)
    // Reading the tokenizer freed tens of megabytes that the allocator would otherwise keep
    // resident for as long as the model stays loaded.
    ::malloc_trim(0);
#endif
    return std::make_shared<LanguageModelContainer>(std::move(model), std::move(tokenizer),
                                                    std::move(chatTemplate), std::move(stopTokens));
}

} // namespace orvik
