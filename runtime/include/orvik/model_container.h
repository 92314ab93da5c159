#pragma once

// Loading a model folder into a container that chat sessions run on.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvik {

class Tokenizer;

namespace detail {
class SessionEngine;
}

// A failure to load or run a model. The text is the sentence the user sees: it carries no paths,
// names the file and tensor where one is at fault, and contains "memory" only when memory ran out
// (those failures are OutOfMemoryError from orvik/memory.h).
class ModelError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised by a session turn when the model folder has no chat template.
class NoChatTemplateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A loaded model: weights, tokenizer, chat template and stop tokens. Immutable once loaded and
// shared by any number of sessions; the weights are released with the last reference.
// Turns on one container run one at a time; different containers run at once.
class ModelContainer {
public:
    virtual ~ModelContainer();
    ModelContainer(const ModelContainer&) = delete;
    ModelContainer& operator=(const ModelContainer&) = delete;

    // config.json's "model_type".
    const std::string& modelType() const { return modelType_; }
    // The tokenizer, or null for containers that have none (the scripted test backend).
    virtual std::shared_ptr<const Tokenizer> tokenizer() const { return nullptr; }
    // Token ids that end a reply.
    virtual std::vector<int32_t> stopTokenIds() const { return {}; }

    // Internal: the per-session state a ChatSession drives.
    virtual std::unique_ptr<detail::SessionEngine> newSessionEngine(std::shared_ptr<ModelContainer> self) = 0;

protected:
    explicit ModelContainer(std::string modelType) : modelType_(std::move(modelType)) {}

private:
    std::string modelType_;
};

// Loads a model folder (config.json, generation_config.json, tokenizer and weights); blocks, so
// call it off the UI thread. Reads only the folder. On failure everything allocated is freed and
// the error is ModelError, OutOfMemoryError (memory exhausted, or the weights exceed the memory
// available, checked before any weight is read) or ModelError with the text
// "Unsupported model type: <type>".
std::shared_ptr<ModelContainer> loadContainer(const std::string& folder);

// The model types loadContainer knows, in table order (the scripted test type excluded).
std::vector<std::string> registeredArchitectures();

} // namespace orvik
