#pragma once

// The failures the runtime reports, one type per kind, so callers tell them apart by type and
// never by their text. Every text is the sentence the user sees: it carries no folder paths and
// names the file (and the tensor) at fault where there is one.

#include <stdexcept>
#include <string>

namespace orvik {

// Any failure of the runtime.
class RuntimeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An allocation or mapping would exceed the memory limit, the system refused one, or a model's
// weights exceed the memory available. The text always contains the word "memory".
class OutOfMemoryError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// A model folder that cannot be loaded or a turn that cannot run, where no kind below fits
// (config.json unreadable or out of range, a turn's own failure).
class ModelError : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
};

// config.json names a model_type the runtime does not load.
class UnsupportedModelTypeError : public ModelError {
public:
    explicit UnsupportedModelTypeError(std::string modelType)
        : ModelError("Unsupported model type: " + modelType), modelType_(std::move(modelType)) {}
    const std::string& modelType() const { return modelType_; }

private:
    std::string modelType_;
};

// A tokenizer folder that cannot be read or holds something we do not understand. The text names
// the file, the component type or the regex at fault.
class TokenizerError : public ModelError {
public:
    using ModelError::ModelError;
};

// A weight file or folder that is not what it claims to be: a bad header, a missing or misshapen
// tensor, a truncated file.
class WeightsError : public ModelError {
public:
    using ModelError::ModelError;
};

// A chat template that does not parse, raises, breaks a type rule or exceeds a sandbox limit.
class ChatTemplateError : public ModelError {
public:
    using ModelError::ModelError;
};

// The model folder holds no chat template at all: loading succeeds, each turn fails with this.
class MissingChatTemplateError : public ModelError {
public:
    using ModelError::ModelError;
};

// Older names of the same kinds.
using NoChatTemplateError = MissingChatTemplateError;
using ModelFormatError = WeightsError;

} // namespace orvik
