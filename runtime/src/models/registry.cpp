#include "models/registry.h"

#include "generation/language_model.h"
#include "models/config.h"

#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <orvik/memory.h>
#include <orvik/model_files.h>

namespace orvik {

namespace {

const Architecture kArchitectures[] = {
    {"mistral", loadLanguageModel, true},       {"llama", loadLanguageModel, true},
    {"gemma3", loadLanguageModel, true},        {"gemma3_text", loadLanguageModel, true},
    {"qwen2", loadLanguageModel, true},         {"qwen3", loadLanguageModel, true},
    {"smollm3", loadLanguageModel, true},       {"phi3", loadLanguageModel, true},
    {"mistral3", loadLanguageModel, true},      {"lfm2", loadLanguageModel, true},
    {"qwen3_next", loadLanguageModel, true},    {"qwen3_5", loadLanguageModel, true},
    {"qwen3_5_text", loadLanguageModel, true},  {"qwen3_moe", loadLanguageModel, true},
    {"qwen3_5_moe", loadLanguageModel, true},   {"qwen3_5_moe_text", loadLanguageModel, true},
    {"gpt_oss", loadLanguageModel, true},       {"deepseek_v3", loadLanguageModel, true},
    {"glm4_moe_lite", loadLanguageModel, true},
};

struct Registered {
    std::mutex mutex;
    std::deque<Architecture> added; // entries handed out by findArchitecture() never move

    static Registered& shared() {
        static Registered registered;
        return registered;
    }
};

// Failure texts never carry the folder's path.
std::string withoutFolder(std::string text, const std::string& folder) {
    for (const std::string& f : {folder + "/", folder}) {
        if (f.empty() || f == "/")
            continue;
        for (size_t at; (at = text.find(f)) != std::string::npos;)
            text.erase(at, f.size());
    }
    return text;
}

} // namespace

ModelContainer::~ModelContainer() = default;

const Architecture* findArchitecture(std::string_view modelType) {
    for (const auto& a : kArchitectures)
        if (modelType == a.modelType)
            return &a;
    Registered& registered = Registered::shared();
    std::lock_guard lock(registered.mutex);
    for (const auto& a : registered.added)
        if (modelType == a.modelType)
            return &a;
    return nullptr;
}

void registerArchitecture(const Architecture& architecture) {
    Registered& registered = Registered::shared();
    std::lock_guard lock(registered.mutex);
    for (const auto& a : registered.added)
        if (std::string_view(a.modelType) == architecture.modelType)
            return;
    registered.added.push_back(architecture);
}

std::vector<std::string> registeredArchitectures() {
    std::vector<std::string> names;
    for (const auto& a : kArchitectures)
        if (a.listed)
            names.emplace_back(a.modelType);
    return names;
}

std::shared_ptr<ModelContainer> loadContainer(const std::string& folder) {
    // Each failure keeps its type; only its text loses the folder's path.
    auto clean = [&](const std::exception& e) {
        return withoutFolder(e.what(), folder);
    };
    try {
        const std::optional<std::string> text = readModelFile(folder, "config.json", kMaxConfigFileBytes);
        if (!text)
            throw ModelError("The model folder has no readable config.json");
        const std::string& configText = *text;
        const std::string modelType = readModelType(configText);
        if (modelType.empty())
            throw ModelError("config.json names no model_type");
        const Architecture* architecture = findArchitecture(modelType);
        if (!architecture)
            throw UnsupportedModelTypeError(modelType);
        return architecture->load(folder, configText, modelType);
    } catch (const UnsupportedModelTypeError&) {
        throw;
    } catch (const OutOfMemoryError& e) {
        throw OutOfMemoryError(clean(e));
    } catch (const std::bad_alloc&) {
        throw OutOfMemoryError("Not enough memory to load the model");
    } catch (const TokenizerError& e) {
        throw TokenizerError(clean(e));
    } catch (const WeightsError& e) {
        throw WeightsError(clean(e));
    } catch (const ChatTemplateError& e) {
        throw ChatTemplateError(clean(e));
    } catch (const MissingChatTemplateError& e) {
        throw MissingChatTemplateError(clean(e));
    } catch (const std::exception& e) {
        throw ModelError(clean(e));
    }
}

} // namespace orvik
