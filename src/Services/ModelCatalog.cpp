#include "Services/ModelCatalog.h"

#include "Platform/PlatformText.h"

#include <algorithm>
#include <functional>

namespace {

using Category = CatalogModel::Category;

QList<CatalogModel> buildFeatured() {
    const auto row = [](const char16_t* repo, const char16_t* params, const char16_t* quant, double sizeGB,
                        qint64 minRAMGB, QList<Category> categories, const char16_t* blurb) {
        return CatalogModel{QString::fromUtf16(repo),
                            QString::fromUtf16(params),
                            QString::fromUtf16(quant),
                            sizeGB,
                            minRAMGB,
                            std::move(categories),
                            PlatformText::text(QString::fromUtf16(blurb))};
    };
    using enum CatalogModel::Category;
    return {
        row(u"mlx-community/Qwen3-0.6B-4bit", u"0.6B", u"4bit", 0.35, 8, {tiny, general},
            u"Smallest useful chat model; instant loads."),
        row(u"mlx-community/LFM2.5-1.2B-Instruct-4bit", u"1.2B", u"4bit", 0.66, 8, {tiny, general},
            u"Liquid AI's 2026 edge model; punchy and very fast."),
        row(u"mlx-community/Llama-3.2-1B-Instruct-4bit", u"1B", u"4bit", 0.71, 8, {tiny, general},
            u"The classic 1B; most-downloaded tiny LLM."),
        row(u"mlx-community/gemma-3-1b-it-qat-4bit", u"1B", u"QAT-4bit", 0.77, 8, {tiny, general},
            u"Google QAT checkpoint — best quality-per-byte at 1B."),
        row(u"mlx-community/Qwen3-1.7B-4bit", u"1.7B", u"4bit", 0.98, 8, {tiny, general, reasoning},
            u"Hybrid thinking modes in under 1 GB."),
        row(u"mlx-community/SmolLM3-3B-4bit", u"3B", u"4bit", 1.75, 8, {tiny, general},
            u"HF's fully-open 3B; long context, optional reasoning."),
        row(u"mlx-community/Llama-3.2-3B-Instruct-4bit", u"3B", u"4bit", 1.82, 8, {tiny, general},
            u"The default “runs anywhere” pick."),
        row(u"mlx-community/Qwen3-4B-Instruct-2507-4bit", u"4B", u"4bit", 2.28, 8, {tiny, general},
            u"2507 refresh — best ≤4B all-rounder."),
        row(u"mlx-community/gemma-3-4b-it-qat-4bit", u"4B", u"QAT-4bit", 3.03, 8, {tiny, general},
            u"Vision-capable 4B with QAT quality."),
        row(u"mlx-community/Llama-3.1-8B-Instruct-4bit", u"8B", u"4bit", 4.53, 16, {mid, general},
            u"The reference 8B; huge prompt/finetune ecosystem."),
        row(u"mlx-community/Qwen3-8B-4bit", u"8B", u"4bit", 4.62, 16, {mid, general, reasoning},
            u"Best-selling 8B; thinking mode on demand."),
        row(u"mlx-community/gemma-3-12b-it-qat-4bit", u"12B", u"QAT-4bit", 8.07, 16, {mid, general},
            u"Sweet spot for 16 GB Macs; strong writing."),
        row(u"mlx-community/Qwen3.5-9B-OptiQ-4bit", u"9B", u"OptiQ-4bit", 8.22, 16, {mid, general},
            u"2026 Qwen3.5 generation; top mid-size quality."),
        row(u"mlx-community/phi-4-4bit", u"14.7B", u"4bit", 8.26, 16, {mid, general, reasoning},
            u"Microsoft dense 14B; excels at math and STEM."),
        row(u"mlx-community/Qwen3-14B-4bit", u"14B", u"4bit", 8.32, 16, {mid, general, reasoning},
            u"Stronger sibling of Qwen3-8B; 16 GB flagship."),
        row(u"mlx-community/gpt-oss-20b-MXFP4-Q8", u"20.9B MoE", u"MXFP4-Q8", 12.1, 16,
            {mid, general, reasoning}, u"OpenAI's open-weights MoE; most-downloaded LLM in the org."),
        row(u"mlx-community/Mistral-Small-3.2-24B-Instruct-2506-4bit", u"24B", u"4bit", 13.28, 24,
            {large, general}, u"Fast dense 24B, low hallucination, good tool use."),
        row(u"mlx-community/gemma-3-27b-it-qat-4bit", u"27B", u"QAT-4bit", 16.87, 32, {large, general},
            u"Gemma 3 flagship with QAT; superb chat quality."),
        row(u"mlx-community/GLM-4.7-Flash-4bit", u"30B MoE", u"4bit", 16.87, 32, {large, general, coding},
            u"Zhipu's 2026 fast MoE; strong agentic coding."),
        row(u"mlx-community/Qwen3-30B-A3B-Instruct-2507-4bit", u"30B-A3B MoE", u"4bit", 17.2, 32,
            {large, general}, u"3B active params → big-model quality at small-model speed."),
        row(u"mlx-community/Qwen3-32B-4bit", u"32B", u"4bit", 18.45, 32, {large, general, reasoning},
            u"Dense 32B with thinking; slower but deeper than the MoE."),
        row(u"mlx-community/Qwen3.6-27B-OptiQ-4bit", u"27B", u"OptiQ-4bit", 20.0, 32, {large, general},
            u"2026 Qwen3.6 dense; MTP head ≈1.4× faster decode."),
        row(u"mlx-community/Qwen3.6-35B-A3B-OptiQ-4bit", u"35B-A3B MoE", u"OptiQ-4bit", 24.69, 48,
            {large, general}, u"2026 successor to Qwen3-30B-A3B."),
        row(u"mlx-community/Llama-3.3-70B-Instruct-4bit", u"70B", u"4bit", 39.71, 64, {large, general},
            u"The 70B reference; 64 GB+ Macs only."),
        row(u"mlx-community/Qwen2.5-Coder-7B-Instruct-4bit", u"7B", u"4bit", 4.3, 16, {coding},
            u"The default small local code model."),
        row(u"mlx-community/Qwen2.5-Coder-14B-Instruct-4bit", u"14B", u"4bit", 8.32, 16, {coding},
            u"Noticeably better completions on 16 GB Macs."),
        row(u"mlx-community/Qwen3-Coder-30B-A3B-Instruct-4bit", u"30B-A3B MoE", u"4bit", 17.2, 32,
            {coding, large}, u"Best local coding model for 32 GB; fast agentic loops."),
        row(u"mlx-community/DeepSeek-R1-0528-Qwen3-8B-4bit", u"8B", u"4bit", 4.62, 16, {reasoning},
            u"R1-0528 distill onto Qwen3-8B; visible chain-of-thought."),
        row(u"mlx-community/DeepSeek-R1-Distill-Qwen-14B-4bit", u"14B", u"4bit", 8.32, 16, {reasoning},
            u"Most-downloaded R1 distill; great math on 16 GB."),
        row(u"mlx-community/Qwen3-30B-A3B-Thinking-2507-4bit", u"30B-A3B MoE", u"4bit", 17.2, 32,
            {reasoning, large}, u"Current best local reasoner under 32 GB."),
    };
}

QList<CatalogModel>
pickStarters(qsizetype count, quint64 physicalMemory,
             const std::function<MemoryAdvisor::Verdict(const CatalogModel&)>& verdictOf) {
    const auto& rows = ModelCatalog::featured();
    const qint64 wholeGibibytes = static_cast<qint64>(physicalMemory >> 30);

    QList<CatalogModel> result;
    const auto guaranteed = std::find_if(rows.begin(), rows.end(), [](const CatalogModel& row) {
        return row.repoID.contains(QStringLiteral("Qwen3-0.6B"));
    });
    if (guaranteed != rows.end())
        result.append(*guaranteed);

    QList<CatalogModel> candidates;
    for (const CatalogModel& row : rows) {
        if (wholeGibibytes >= row.minRAMGB && verdictOf(row) == MemoryAdvisor::Verdict::fits &&
            !result.contains(row))
            candidates.append(row);
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const CatalogModel& a, const CatalogModel& b) { return a.sizeGB > b.sizeGB; });
    for (const CatalogModel& row : candidates) {
        if (result.size() >= count)
            break;
        result.append(row);
    }
    return result;
}

} // namespace

MemoryAdvisor::Verdict CatalogModel::verdict() const {
    return MemoryAdvisor::verdict(sizeBytes());
}

MemoryAdvisor::Verdict CatalogModel::verdict(quint64 physicalMemory) const {
    return MemoryAdvisor::verdict(sizeBytes(), physicalMemory);
}

qint64 CatalogModel::sizeBytes() const {
    return MemoryAdvisor::bytesForGigabytes(sizeGB);
}

QString CatalogModel::rawValue(Category category) {
    switch (category) {
    case Category::tiny:
        return QStringLiteral("tiny");
    case Category::mid:
        return QStringLiteral("mid");
    case Category::large:
        return QStringLiteral("large");
    case Category::coding:
        return QStringLiteral("coding");
    case Category::reasoning:
        return QStringLiteral("reasoning");
    case Category::general:
        return QStringLiteral("general");
    }
    Q_UNREACHABLE();
}

std::optional<CatalogModel::Category> CatalogModel::categoryFromRawValue(const QString& raw) {
    for (const Category category : allCategories()) {
        if (raw == rawValue(category))
            return category;
    }
    return std::nullopt;
}

const QList<CatalogModel::Category>& CatalogModel::allCategories() {
    static const QList<Category> all{Category::tiny,   Category::mid,       Category::large,
                                     Category::coding, Category::reasoning, Category::general};
    return all;
}

size_t qHash(const CatalogModel& model, size_t seed) {
    size_t categories = qHash(model.categories.size());
    for (const CatalogModel::Category category : model.categories)
        categories = qHashMulti(categories, static_cast<int>(category));
    // -0 and +0 are equal sizes and must hash alike.
    const double size = model.sizeGB == 0 ? 0.0 : model.sizeGB;
    return qHashMulti(seed, model.repoID, model.params, model.quant, size, model.minRAMGB, categories,
                      model.blurb);
}

const QList<CatalogModel>& ModelCatalog::featured() {
    static const QList<CatalogModel> rows = buildFeatured();
    return rows;
}

QList<CatalogModel> ModelCatalog::starterPicks(qsizetype count) {
    // Memory is read once for the size class and anew for each row's verdict.
    return pickStarters(count, MemoryAdvisor::physicalMemoryBytes(),
                        [](const CatalogModel& row) { return row.verdict(); });
}

QList<CatalogModel> ModelCatalog::starterPicks(qsizetype count, quint64 physicalMemory) {
    return pickStarters(count, physicalMemory,
                        [physicalMemory](const CatalogModel& row) { return row.verdict(physicalMemory); });
}
