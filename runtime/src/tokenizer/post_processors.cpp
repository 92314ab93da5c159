/*
 * Adds special token ids to a list of encoded ids, changing the caller's vector in place.
 * makePostProcessor picks the class by type name, and names and ids are read from the JSON once,
 * at construction, so that process only moves integers. A Chain runs its steps in order on the
 * same vector, so a later step also sees the ids that earlier ones added.
 */
#include "tokenizer/components.h"

#include <unordered_map>

namespace orvik::tok {

namespace {

class Template final : public PostProcessor {
public:
    explicit Template(Json json) {
        const std::string_view where = "post_processor";
        // Filled before the template is read, because the template's items refer to special tokens
        // by name.
        std::unordered_map<std::string, std::vector<int32_t>> specials;
        if (auto map = member(json, "special_tokens")) {
            for (auto [key, value] : asObject(*map, "post_processor.special_tokens")) {
                std::vector<int32_t> ids;
                for (Json id : asArray(requireMember(value, "ids", "post_processor.special_tokens"),
                                       "post_processor.special_tokens.ids"))
                    ids.push_back(static_cast<int32_t>(asInt(id, "post_processor.special_tokens.ids")));
                // emplace keeps the entry already there, so if a name comes twice the first one
                // counts.
                specials.emplace(std::string(key), std::move(ids));
            }
        }
        Json single = requireMember(json, "single", where);
        for (Json item : asArray(single, "post_processor.single")) {
            if (auto special = member(item, "SpecialToken")) {
                const auto name = std::string(
                    asString(requireMember(*special, "id", where), "post_processor.single.SpecialToken.id"));
                auto it = specials.find(name);
                if (it == specials.end())
                    jsonFail("post_processor.single", "special token \"" + name + "\" is not defined");
                // Stores a copy of the ids, since the map goes away with the constructor. One
                // special token may stand for several ids.
                steps_.push_back({false, it->second});
            } else if (member(item, "Sequence")) {
                // Marks the place where the input ids go; the step's own list stays empty.
                steps_.push_back({true, {}});
            } else {
                jsonFail("post_processor.single", "expected SpecialToken or Sequence");
            }
        }
    }
    // With the steps [1], sequence, [2], the ids 7 8 become 1 7 8 2. The input appears once for
    // each sequence step, so a template with none drops it.
    void process(std::vector<int32_t>& ids) const override {
        std::vector<int32_t> out;
        // The extra 4 only saves a reallocation in common cases; longer templates simply make the
        // vector grow.
        out.reserve(ids.size() + 4);
        for (const auto& step : steps_) {
            if (step.sequence)
                out.insert(out.end(), ids.begin(), ids.end());
            else
                out.insert(out.end(), step.ids.begin(), step.ids.end());
        }
        // ids is read until the last step is done, so the result is built apart and swapped in at
        // the end.
        ids.swap(out);
    }

private:
    struct Step {
        bool sequence;
        std::vector<int32_t> ids;
    };
    std::vector<Step> steps_;
};

// BertProcessing and RobertaProcessing: [cls] ids [sep].
class Wrap final : public PostProcessor {
public:
    explicit Wrap(Json json) : cls_(idOf(json, "cls")), sep_(idOf(json, "sep")) {}
    void process(std::vector<int32_t>& ids) const override {
        // Inserting at the front shifts all ids by one. An empty list becomes just cls and sep.
        ids.insert(ids.begin(), cls_);
        ids.push_back(sep_);
    }

private:
    static int32_t idOf(Json json, std::string_view key) {
        auto pair = asArray(requireMember(json, key, "post_processor"), "post_processor." + std::string(key));
        if (pair.size() != 2)
            jsonFail("post_processor." + std::string(key), "expected [token, id]");
        // The size test above guarantees an element at index 1, so its value is taken without
        // another error check. The token text at index 0 is not used.
        return static_cast<int32_t>(asInt(pair.at(1).value_unsafe(), "post_processor." + std::string(key)));
    }
    int32_t cls_, sep_;
};

// Used for a type that is accepted but adds no ids, so that it does not end in unknownType.
class NoChange final : public PostProcessor {
public:
    void process(std::vector<int32_t>&) const override {}
};

class Chain final : public PostProcessor {
public:
    explicit Chain(std::vector<std::unique_ptr<PostProcessor>> steps) : steps_(std::move(steps)) {}
    void process(std::vector<int32_t>& ids) const override {
        // Order matters: of two Wrap steps, the second puts its ids outside those of the first.
        for (const auto& s : steps_)
            s->process(ids);
    }

private:
    std::vector<std::unique_ptr<PostProcessor>> steps_;
};

} // namespace

std::unique_ptr<PostProcessor> makePostProcessor(Json json) {
    // Null gives a null pointer, meaning no post-processing. Inside a Sequence such an entry is
    // skipped, which keeps null pointers out of Chain::process.
    if (isNull(json))
        return nullptr;
    const auto type = typeOf(json, "post_processor");
    if (type == "TemplateProcessing")
        return std::make_unique<Template>(json);
    if (type == "ByteLevel")
        return std::make_unique<NoChange>();
    if (type == "BertProcessing" || type == "RobertaProcessing")
        return std::make_unique<Wrap>(json);
    if (type == "Sequence") {
        std::vector<std::unique_ptr<PostProcessor>> steps;
        for (Json step :
             asArray(requireMember(json, "processors", "post_processor"), "post_processor.processors"))
            if (auto p = makePostProcessor(step))
                steps.push_back(std::move(p));
        return std::make_unique<Chain>(std::move(steps));
    }
    unknownType("post-processor", type);
}

} // namespace orvik::tok
