// Whole-model speed on random-weight models of real shapes, 4-bit with groups of 64.
//
//   model_bench [--threads N[,M...]] [--shape qwen3-0.6b|llama-3.2-1b|lfm2.5-1.2b|qwen3.5-9b|
//                      llama-3.1-8b|qwen3-8b|qwen3-30b-a3b|gpt-oss-20b|mixtral-8x7b|mamba2-2.7b|
//                      gemma-2-2b|gemma-2-2b-plain|phi-2|starcoder2-3b|gemma-4-26b-a4b|olmoe-1b-7b|
//                      falcon-h1-1.5b|gemma-3n-e2b|all]
//               [--folder MODEL] [--runs R] [--layers L] [--contexts C[,D...]|none]
//
// "all" is the dense shapes up to 9B; the 8B ones, the mixture-of-experts ones (many GB), the
// hybrid and Gemma 3n run when named, and --layers keeps only the first L layers of a shape where
// memory is short. gemma-2-2b-plain is Gemma-2-2B with every layer over the whole context and no
// soft-capped scores, run when named: its decode after a long context beside gemma-2-2b's is what
// the sliding windows and soft-caps cost.
//
// The shapes are written once into the temporary folder with their real tokenizers, from the test
// data's packages (ORVIK_TEST_DATA_DIR, or the one set when building).
//
// For each shape and thread count: memory read bandwidth, warm load time, the time to touch every
// page of the mapped weights (done before any timing, so no figure holds first-touch page faults),
// decode tokens/s over 128 tokens from an empty context and after a 512-token prompt, prefill
// tokens/s at 512 tokens,
// long contexts (--contexts, 4096 and 16384 unless said): prefill tokens/s over the first, and
// decode tokens/s over 32 tokens after each, with its share of the bandwidth limit counting the
// keys and values read besides the weights. Only the first context is computed; the cache is
// grown to the longer ones by repeating its positions, since attention reads the same bytes
// whatever they hold,
// the time to sample a token from the logits at the application's default settings (and, once,
// on flat, peaked and two-peaked logits over a 151,936-token vocabulary),
// decode as a share of the bandwidth limit (weight bytes read per token x tokens/s / the higher of
// two bandwidth readings, before and after the runs), and for recurrent layers that share again
// counting the state each token reads,
// prefill as a share of the integer dot-product peak (the kernels' instruction in independent
// chains on every thread, the higher of two readings as for the bandwidth): a token's multiply-adds
// are one per weight of the decoder's matrices (the embedding and the output head left out, as a
// prompt reads them for one token; stacked experts counted for those a token uses), attention's
// own float products not counted,
// and resident memory: the peak after load, and the peak over the runs checked against the weight
// files + the KV caches + 64 MiB, with the bytes of weights copied for misaligned tensors; then a
// chat turn at the application's default settings.
// --folder measures a model folder instead.

#include "core/thread_pool.h"
#include "generation/language_model.h"
#include "generation/sampler.h"
#include "kernels/attention.h"
#include "kernels/bandwidth.h"
#include "kernels/int8_peak.h"
#include "machine.h"
#include "models/transformer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <orvik/chat_session.h>
#include <orvik/memory.h>
#include <orvik/model_fixtures.h>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace orvik;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point from) {
    return std::chrono::duration<double>(Clock::now() - from).count();
}

// Resident set figures of this process in bytes: current and high-water mark.
std::pair<size_t, size_t> residentMemory() {
    std::ifstream in("/proc/self/status");
    std::string line;
    size_t rss = 0, hwm = 0;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            rss = std::stoull(line.substr(6)) * 1024;
        if (line.rfind("VmHWM:", 0) == 0)
            hwm = std::stoull(line.substr(6)) * 1024;
    }
    return {rss, hwm};
}

// Read bandwidth over a buffer far larger than the caches, in bytes per second.
double readBandwidth(ThreadPool& pool) {
    return measureReadBandwidth(&pool, size_t(1) << 30, 5);
}

// Multiply-adds of one token through the decoder's matrices (see the top of the file).
double macsPerToken(const Transformer& model) {
    const ModelConfig& c = model.config();
    double macs = 0;
    for (const TensorView& t : model.archive().tensors()) {
        const std::string suffix = ".weight";
        if (t.name.size() <= suffix.size() ||
            t.name.compare(t.name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        if (t.shape.size() < 2 || t.shape.size() > 3 || t.shape[t.shape.size() - 2] == c.vocabSize)
            continue;
        double cols = double(t.shape.back());
        if (t.dtype == DType::U32) {
            const auto spec = c.quantization.forModule(t.name.substr(0, t.name.size() - suffix.size()));
            if (!spec)
                continue;
            cols *= 32.0 / spec->bits;
        } else if (t.dtype != DType::BF16 && t.dtype != DType::F16 && t.dtype != DType::F32) {
            continue;
        }
        double weights = double(t.shape[t.shape.size() - 2]) * cols;
        if (t.shape.size() == 3) { // stacked experts, or a convolution's taps
            if (c.experts.count <= 0 || t.shape[0] != c.experts.count)
                continue;
            weights *= double(c.experts.perToken);
        }
        macs += weights;
    }
    return macs;
}

// Reads one byte of every page of the mapped tensors.
void touchMapping(const SafetensorsArchive& archive, ThreadPool& pool) {
    const auto& tensors = archive.tensors();
    std::vector<uint64_t> sums(tensors.size());
    pool.parallelFor(int64_t(tensors.size()), [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            const auto* p = static_cast<const volatile uint8_t*>(tensors[size_t(i)].data);
            uint64_t sum = 0;
            for (size_t at = 0; at < tensors[size_t(i)].bytes; at += 4096)
                sum += p[at];
            sums[size_t(i)] = sum;
        }
    });
}

// The test data's packages with the real tokenizers.
std::string packagesFolder() {
    if (const char* dir = std::getenv("ORVIK_TEST_DATA_DIR"))
        return dir;
#ifdef ORVIK_TEST_DATA_DIR
    return ORVIK_TEST_DATA_DIR;
#else
    return {};
#endif
}

struct Shape {
    const char* name;
    fixtures::ModelShape shape;
    bool large; // many GB: runs when named
};

std::vector<Shape> shapes() {
    // The dense shapes carry their real tokenizers.
    const fixtures::ModelShape qwen = fixtures::realShape("qwen3-0.6b", packagesFolder());
    const fixtures::ModelShape llama = fixtures::realShape("llama-3.2-1b", packagesFolder());
    // Mixture-of-experts shapes: 30B weights with 3B active, and gpt-oss-20b's MXFP4 experts.
    fixtures::ModelShape qwenMoe;
    qwenMoe.architecture = "qwen3_moe";
    qwenMoe.hidden = 2048;
    qwenMoe.intermediate = 6144;
    qwenMoe.layers = 48;
    qwenMoe.heads = 32;
    qwenMoe.kvHeads = 4;
    qwenMoe.headDim = 128;
    qwenMoe.vocab = 151936;
    qwenMoe.tied = false;
    qwenMoe.experts = 128;
    qwenMoe.expertsPerToken = 8;
    qwenMoe.expertIntermediate = 768;
    fixtures::ModelShape gptOss;
    gptOss.architecture = "gpt_oss";
    gptOss.hidden = 2880;
    gptOss.intermediate = 2880;
    gptOss.layers = 24;
    gptOss.heads = 64;
    gptOss.kvHeads = 8;
    gptOss.headDim = 64;
    gptOss.vocab = 201088;
    gptOss.tied = false;
    gptOss.bits = 8;
    gptOss.experts = 32;
    gptOss.expertsPerToken = 4;
    // Mixtral-8x7B: eight experts as wide as its dense relatives' blocks, two per token; the first 8
    // of its 32 layers (about 6.5 GB at 4 bits), as the whole does not fit most machines' memory.
    fixtures::ModelShape mixtral;
    mixtral.architecture = "mixtral";
    mixtral.hidden = 4096;
    mixtral.intermediate = 14336;
    mixtral.layers = 8;
    mixtral.heads = 32;
    mixtral.kvHeads = 8;
    mixtral.headDim = 128;
    mixtral.vocab = 32000;
    mixtral.tied = false;
    mixtral.experts = 8;
    mixtral.expertsPerToken = 2;
    // Gemma 4 26B-A4B: 128 experts of 704, eight per token, beside a dense block of 2112 in every
    // layer; the first 6 of its 30 layers (about 3 GB at 4 bits).
    fixtures::ModelShape gemma4;
    gemma4.architecture = "gemma4_text";
    gemma4.hidden = 2816;
    gemma4.intermediate = 2112;
    gemma4.layers = 6;
    gemma4.heads = 16;
    gemma4.kvHeads = 8;
    gemma4.headDim = 256;
    gemma4.vocab = 262144;
    gemma4.tied = true;
    gemma4.experts = 128;
    gemma4.expertsPerToken = 8;
    gemma4.expertIntermediate = 704;
    // OLMoE-1B-7B: 64 experts of 1024, eight per token, in every layer; the first 8 of its 16 layers
    // (about 2 GB at 4 bits).
    fixtures::ModelShape olmoe;
    olmoe.architecture = "olmoe";
    olmoe.hidden = 2048;
    olmoe.intermediate = 1024;
    olmoe.layers = 8;
    olmoe.heads = 16;
    olmoe.kvHeads = 16;
    olmoe.headDim = 128;
    olmoe.vocab = 50304;
    olmoe.tied = false;
    olmoe.experts = 64;
    olmoe.expertsPerToken = 8;
    // Falcon-H1-1.5B: in each of 24 layers attention beside a Mamba-2 mixer of 48 heads of 64 with a
    // state of 256, then a dense block.
    fixtures::ModelShape falconH1;
    falconH1.architecture = "falcon_h1";
    falconH1.hidden = 2048;
    falconH1.intermediate = 8192;
    falconH1.layers = 24;
    falconH1.heads = 8;
    falconH1.kvHeads = 2;
    falconH1.headDim = 128;
    falconH1.vocab = 65536;
    falconH1.tied = false;
    falconH1.mambaHeads = 48;
    falconH1.mambaHeadDim = 64;
    falconH1.stateSize = 256;
    falconH1.ssmGroups = 1;
    // Gemma 3n E2B's text model: 30 layers streamed four wide, per-layer inputs of 256 from a table
    // as large as the vocabulary, the last 10 layers on earlier layers' keys and values.
    fixtures::ModelShape gemma3n;
    gemma3n.architecture = "gemma3n";
    gemma3n.hidden = 2048;
    gemma3n.intermediate = 8192;
    gemma3n.layers = 30;
    gemma3n.heads = 8;
    gemma3n.kvHeads = 2;
    gemma3n.headDim = 256;
    gemma3n.vocab = 262144;
    gemma3n.tied = true;
    gemma3n.perLayerHidden = 256;
    gemma3n.kvSharedLayers = 10;
    // LFM2.5-1.2B: gated short convolutions, attention in six of sixteen layers.
    fixtures::ModelShape lfm2;
    lfm2.architecture = "lfm2";
    lfm2.hidden = 2048;
    lfm2.intermediate = 8192;
    lfm2.layers = 16;
    lfm2.heads = 32;
    lfm2.kvHeads = 8;
    lfm2.headDim = 64;
    lfm2.vocab = 65536;
    lfm2.tied = true;
    lfm2.mixers.assign(16, "conv");
    for (int i : {2, 5, 8, 10, 12, 14})
        lfm2.mixers[size_t(i)] = "attention";
    // Qwen3.5-9B: gated delta-net layers, full attention in every fourth.
    fixtures::ModelShape qwen35;
    qwen35.architecture = "qwen3_5";
    qwen35.hidden = 4096;
    qwen35.intermediate = 12288;
    qwen35.layers = 32;
    qwen35.heads = 16;
    qwen35.kvHeads = 4;
    qwen35.headDim = 256;
    qwen35.vocab = 248320;
    qwen35.tied = false;
    for (int i = 0; i < 32; ++i)
        qwen35.mixers.push_back((i + 1) % 4 == 0 ? "attention" : "linear");
    // Mamba2-2.7B: 64 selective-scan layers of 80 heads of 64, a state of 128, one group.
    fixtures::ModelShape mamba2;
    mamba2.architecture = "mamba2";
    mamba2.hidden = 2560;
    mamba2.layers = 64;
    mamba2.heads = 80;
    mamba2.headDim = 64;
    mamba2.stateSize = 128;
    mamba2.ssmGroups = 1;
    mamba2.vocab = 50288;
    mamba2.tied = true;
    // Gemma-2-2B, Phi-2 and StarCoder2-3B, with the tiny tokenizer.
    auto dense = [](const char* architecture, int64_t hidden, int64_t intermediate, int64_t layers,
                    int64_t heads, int64_t kvHeads, int64_t headDim, int64_t vocab, bool tied) {
        fixtures::ModelShape s;
        s.architecture = architecture;
        s.hidden = hidden;
        s.intermediate = intermediate;
        s.layers = layers;
        s.heads = heads;
        s.kvHeads = kvHeads;
        s.headDim = headDim;
        s.vocab = vocab;
        s.tied = tied;
        return s;
    };
    const fixtures::ModelShape gemma2 = dense("gemma2", 2304, 9216, 26, 8, 4, 256, 256000, true);
    fixtures::ModelShape gemma2Plain = gemma2;
    gemma2Plain.plainAttention = true;
    const fixtures::ModelShape phi2 = dense("phi", 2560, 10240, 32, 32, 32, 80, 51200, false);
    const fixtures::ModelShape starcoder2 = dense("starcoder2", 3072, 12288, 30, 24, 2, 128, 49152, true);
    // The 8B shapes people run on a CPU, with the tokenizers of their smaller relatives.
    auto eightB = [](fixtures::ModelShape s, int64_t intermediate, int64_t layers) {
        s.hidden = 4096;
        s.intermediate = intermediate;
        s.layers = layers;
        s.heads = 32;
        s.kvHeads = 8;
        s.headDim = 128;
        s.tied = false;
        return s;
    };
    const fixtures::ModelShape llama8 = eightB(llama, 14336, 32), qwen8 = eightB(qwen, 12288, 36);
    return {{"qwen3-0.6b", qwen, false},
            {"llama-3.2-1b", llama, false},
            {"lfm2.5-1.2b", lfm2, false},
            {"qwen3.5-9b", qwen35, false},
            {"llama-3.1-8b", llama8, true},
            {"qwen3-8b", qwen8, true},
            {"qwen3-30b-a3b", qwenMoe, true},
            {"gpt-oss-20b", gptOss, true},
            {"gemma-2-2b", gemma2, false},
            {"gemma-2-2b-plain", gemma2Plain, true},
            {"phi-2", phi2, false},
            {"starcoder2-3b", starcoder2, false},
            {"mixtral-8x7b", mixtral, true},
            {"mamba2-2.7b", mamba2, false},
            {"gemma-4-26b-a4b", gemma4, true},
            {"olmoe-1b-7b", olmoe, true},
            {"falcon-h1-1.5b", falconH1, true},
            {"gemma-3n-e2b", gemma3n, true}};
}

// Writes the model once per shape and keeps it for later runs.
std::string ensureModel(const Shape& s) {
    const std::string tokenizer = s.shape.tokenizerFolder.empty() ? "" : "-real-tokenizer";
    // Folders of the real shapes declare their models' context windows.
    const std::string window = s.shape.maxPositions == fixtures::ModelShape{}.maxPositions
                                   ? ""
                                   : "-" + std::to_string(s.shape.maxPositions);
    const fs::path folder = fs::temp_directory_path() / (std::string("orvik-bench-") + s.name + "-" +
                                                         std::to_string(s.shape.layers) + tokenizer + window);
    if (!fs::exists(folder / "done")) {
        std::printf("writing %s into %s\n", s.name, folder.c_str());
        auto start = Clock::now();
        fixtures::writeRandomModel(folder.string(), s.shape, 7);
        std::ofstream(folder / "done") << "1";
        std::printf("  written in %.1f s\n", seconds(start));
    }
    return folder.string();
}

// Grows the cache from `from` positions (a whole number of chunks, all computed) to `to` by
// repeating them, so that a decode after a long context reads realistic keys and values without
// the long prefill.
void repeatPositions(const Transformer& model, KVCache& cache, int64_t from, int64_t to) {
    const ModelConfig& c = model.config();
    cache.reserve(to);
    const int64_t chunkElements = kvChunkElements(c.numKVHeads, c.headDim), have = from / kKVChunk;
    for (int64_t l = 0; l < c.numLayers; ++l) {
        if (c.layers[size_t(l)].mixer != Mixer::attention)
            continue;
        uint16_t* const* chunks = cache.chunks(l);
        for (int64_t chunk = have; chunk * kKVChunk < to; ++chunk)
            std::memcpy(chunks[chunk], chunks[chunk % have],
                        size_t(chunkElements) * (cache.single() ? 4 : 2));
    }
    cache.setLength(to);
}

// Bytes of keys and values one decoded token reads at `context` positions.
size_t kvBytesRead(const ModelConfig& c, int64_t context) {
    size_t bytes = 0;
    for (const LayerSpec& layer : c.layers)
        if (layer.mixer == Mixer::attention)
            bytes +=
                size_t(layer.sliding && c.slidingWindow > 0 ? std::min(context, c.slidingWindow) : context) *
                size_t(2 * c.numKVHeads * c.headDim) * 2;
    return bytes;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The application's default sampling settings.
constexpr float kDefaultTemperature = 0.7f, kDefaultTopP = 0.95f;

// Seconds per draw at the default settings on `logits`: the median of 9 rounds of 50 draws.
double drawTime(const std::vector<float>& logits) {
    Sampler sampler(GenerateParameters{.temperature = kDefaultTemperature, .topP = kDefaultTopP, .seed = 1});
    std::vector<float> scratch;
    std::vector<double> rounds;
    for (int round = 0; round < 9; ++round) {
        double time = 0;
        for (int i = 0; i < 50; ++i) {
            scratch = logits; // outside the timing
            auto start = Clock::now();
            sampler.sample(scratch);
            time += seconds(start);
        }
        rounds.push_back(time / 50);
    }
    return median(rounds);
}

// Draws at the default settings over a Qwen3-sized vocabulary: flat (the nucleus nearly all of
// it), one peak and two peaks over noise.
void benchSampling() {
    const size_t vocab = 151936;
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> flat(vocab), peaked(vocab), twoPeaks(vocab), equal(vocab, 0.5f);
    for (size_t i = 0; i < vocab; ++i) {
        flat[i] = 0.05f * noise(random);
        peaked[i] = 2.0f * noise(random);
        twoPeaks[i] = 2.0f * noise(random);
    }
    peaked[4711] = 30.0f;
    twoPeaks[100] = 24.0f, twoPeaks[120000] = 23.8f;
    double worst = 0;
    std::printf("sampling at temperature %.1f, top-p %.2f over %zu tokens:", kDefaultTemperature,
                kDefaultTopP, vocab);
    for (const auto& [name, logits] :
         {std::pair{"flat", &flat}, {"all equal", &equal}, {"peaked", &peaked}, {"two peaks", &twoPeaks}}) {
        const double t = drawTime(*logits);
        worst = std::max(worst, t);
        std::printf("  %s %.3f ms", name, t * 1e3);
    }
    std::printf("  worst %.3f ms\n", worst * 1e3);
    std::fflush(stdout);
}

void bench(const std::string& name, const std::string& folder, int threads, int runs,
           const std::vector<int>& contexts) {
    ThreadPool pool(threads);
    // The machine's bandwidth moves while others share it: read before the runs and after them,
    // and the higher reading is the limit.
    const double bandwidthBefore = readBandwidth(pool), peakBefore = measureInt8Peak(&pool);
    memory::clearCache();
    std::ofstream("/proc/self/clear_refs") << "5"; // restarts the resident high-water mark

    // A first load warms the page cache; the second is measured.
    loadContainer(folder).reset();
    auto loadStart = Clock::now();
    auto container = loadContainer(folder);
    const double loadTime = seconds(loadStart);
    const auto [rssAfterLoad, peakAfterLoad] = residentMemory();
    (void)rssAfterLoad;
    auto* lm = dynamic_cast<LanguageModelContainer*>(container.get());
    if (!lm) {
        std::fprintf(stderr, "%s is not a transformer model\n", folder.c_str());
        return;
    }
    const Transformer& model = lm->model();
    // The first touch of each mapped page faults it in from the page cache; touching every page
    // now keeps those faults out of the timed runs.
    auto warmStart = Clock::now();
    touchMapping(model.archive(), pool);
    const double warmTime = seconds(warmStart);
    const int64_t vocab = model.config().vocabSize;
    std::vector<float> logits(static_cast<size_t>(vocab));

    // The next token is the application's sampler's pick at temperature 0: a scalar max_element
    // over the vocabulary alone took about 0.9 ms a token with the pool idle.
    Sampler greedy(GenerateParameters{.temperature = 0, .seed = 1});
    auto decode = [&](KVCache& cache, int tokens) {
        int32_t token = greedy.sample(logits);
        auto start = Clock::now();
        for (int i = 0; i < tokens; ++i) {
            model.forward(&token, 1, cache, logits.data(), false, {}, &pool);
            token = greedy.sample(logits);
        }
        return double(tokens) / seconds(start);
    };

    std::vector<double> emptyDecode, prefill, longDecode;
    std::vector<int32_t> prompt(512);
    for (size_t i = 0; i < prompt.size(); ++i)
        prompt[i] = int32_t((i * 7919) % 300);
    size_t kvBytes = 0, stateBytes = 0;
    for (int run = 0; run < runs; ++run) {
        auto cache = model.newCache();
        int32_t first = 1;
        model.forward(&first, 1, *cache, logits.data(), false, {}, &pool);
        emptyDecode.push_back(decode(*cache, 128));
        // Single tokens take no checkpoints, so this is the live state each token reads.
        if (cache->recurrent())
            stateBytes = cache->recurrent()->bytes();

        auto longCache = model.newCache();
        auto start = Clock::now();
        model.forward(prompt.data(), int64_t(prompt.size()), *longCache, logits.data(), false, {}, &pool);
        prefill.push_back(double(prompt.size()) / seconds(start));
        longDecode.push_back(decode(*longCache, 128));
        kvBytes = std::max(kvBytes, cache->bytes() + longCache->bytes());
    }
    // Long contexts: the first computed (and timed), the longer ones grown from it.
    std::vector<double> contextPrefill;
    std::vector<std::vector<double>> contextDecode(contexts.size());
    const bool attention = std::any_of(model.config().layers.begin(), model.config().layers.end(),
                                       [](const LayerSpec& l) { return l.mixer == Mixer::attention; });
    for (int run = 0; run < runs && !contexts.empty() && attention; ++run) {
        std::vector<int32_t> longPrompt(size_t(contexts.front()));
        for (size_t i = 0; i < longPrompt.size(); ++i)
            longPrompt[i] = int32_t((i * 7919 + 13) % 300);
        auto cache = model.newCache();
        auto start = Clock::now();
        model.forward(longPrompt.data(), int64_t(longPrompt.size()), *cache, logits.data(), false, {}, &pool);
        contextPrefill.push_back(double(longPrompt.size()) / seconds(start));
        for (size_t i = 0; i < contexts.size(); ++i) {
            if (i > 0)
                repeatPositions(model, *cache, contexts.front(), contexts[i]);
            contextDecode[i].push_back(decode(*cache, 32));
        }
        kvBytes = std::max(kvBytes, cache->bytes());
    }
    // Sampling at the application's default settings, on the last logits.
    const double sampleTime = drawTime(logits);
    const auto [rss, peak] = residentMemory();
    (void)rss;
    const size_t bytesPerToken = model.bytesPerToken(); // the model goes with the container
    const size_t copiedBytes = model.copiedBytes();
    const double macs = macsPerToken(model);
    container.reset();
    // After the resident figures are read, so that its buffer stays out of them.
    const double bandwidth = std::max(bandwidthBefore, readBandwidth(pool));
    const double dotPeak = std::max(peakBefore, measureInt8Peak(&pool));
    const double decodeRate = median(emptyDecode);
    const double share = double(bytesPerToken) * decodeRate / bandwidth;
    size_t fileBytes = 0;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".safetensors")
            fileBytes += size_t(entry.file_size());
    const size_t bound = fileBytes + kvBytes + (size_t(64) << 20);
    std::printf("%-13s threads %d  bandwidth %.1f GB/s  warm load %.0f ms  prefill(512) %.0f tok/s  decode "
                "%.1f tok/s  "
                "decode after 512 %.1f tok/s  bandwidth share %.0f%%  weights %.0f MB/token\n"
                "%-13s mapping warmed in %.0f ms before timing  sampling %.0f us/token  peak RSS after load "
                "%.0f MB  peak RSS %.0f MB  bound %.0f MB "
                "(files %.0f + KV %.0f + 64 MiB) %s  weights copied %.1f MB\n",
                name.c_str(), threads, bandwidth / 1e9, loadTime * 1e3, median(prefill), decodeRate,
                median(longDecode), share * 100, double(bytesPerToken) / 1e6, "", warmTime * 1e3,
                sampleTime * 1e6, double(peakAfterLoad) / 1e6, double(peak) / 1e6, double(bound) / 1e6,
                double(fileBytes) / 1e6, double(kvBytes) / 1e6, peak <= bound ? "holds" : "EXCEEDED",
                double(copiedBytes) / 1e6);
    std::printf(
        "%-13s prefill(512) %.0f GMAC/s: %.0f%% of the %s peak %.0f GMAC/s (%.0f MMAC/token)  load %s\n", "",
        median(prefill) * macs / 1e9, median(prefill) * macs / dotPeak * 100, int8PeakInstruction(),
        dotPeak / 1e9, macs / 1e6, machine::loadAverage().c_str());
    if (stateBytes > 0)
        std::printf(
            "%-13s recurrent state %.0f MB read per token: share %.0f%% counting it with the weights\n", "",
            double(stateBytes) / 1e6, double(bytesPerToken + stateBytes) * decodeRate / bandwidth * 100);
    if (!contextPrefill.empty()) {
        std::printf("%-13s prefill(%d) %.0f tok/s (%.0f%% of the peak)", "", contexts.front(),
                    median(contextPrefill), median(contextPrefill) * macs / dotPeak * 100);
        for (size_t i = 0; i < contexts.size(); ++i) {
            const double rate = median(contextDecode[i]);
            const size_t read = bytesPerToken + kvBytesRead(model.config(), contexts[i]);
            std::printf("  decode after %d %.1f tok/s (share %.0f%%, %.0f MB/token)", contexts[i], rate,
                        double(read) * rate / bandwidth * 100, double(read) / 1e6);
        }
        std::printf("\n");
    }
    std::fflush(stdout);
}

// A turn through a chat session with the application's default settings (temperature 0.7, top-p
// 0.95, penalty window 20, prefill steps of 512) on the runtime's shared pool: the rate a user
// sees, template, sampling and detokenizing included.
void benchChat(const std::string& name, const std::string& folder) {
    auto container = loadContainer(folder);
    GenerateParameters settings{.maxTokens = 128,
                                .temperature = kDefaultTemperature,
                                .topP = kDefaultTopP,
                                .repetitionContextSize = 20,
                                .seed = 1,
                                .prefillStepSize = 512};
    std::vector<double> rates, promptTimes;
    for (int run = 0; run < 3; ++run) {
        ChatSession session(container, std::nullopt, {}, settings);
        Completion done;
        session.respond("Tell me a long story about a lighthouse keeper and the sea.",
                        [&](const GenerationEvent& e) {
                            if (const auto* c = std::get_if<Completion>(&e))
                                done = *c;
                        });
        rates.push_back(double(done.generationTokenCount) / std::max(done.generateTime, 1e-9));
        promptTimes.push_back(done.promptTime);
    }
    std::printf(
        "%-13s chat turn at the application's defaults (%d threads): %.1f tok/s, first token after %.0f ms\n",
        name.c_str(), ThreadPool::shared().size(), median(rates), median(promptTimes) * 1e3);
    std::fflush(stdout);
}

std::vector<int> parseList(const std::string& text) {
    std::vector<int> out;
    std::stringstream s(text);
    for (std::string item; std::getline(s, item, ',');)
        out.push_back(std::stoi(item));
    return out;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> threads = {int(std::thread::hardware_concurrency()), 2};
    std::string which = "all", folder;
    int runs = 3;
    int layers = 0; // 0: the shape's own
    std::vector<int> contexts = {4096, 16384};
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--threads")
            threads = parseList(value);
        else if (flag == "--shape")
            which = value;
        else if (flag == "--folder")
            folder = value;
        else if (flag == "--runs")
            runs = std::max(1, std::stoi(value));
        else if (flag == "--layers")
            layers = std::max(1, std::stoi(value));
        else if (flag == "--contexts")
            contexts = value == "none" ? std::vector<int>{} : parseList(value);
        else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }
    std::sort(contexts.begin(), contexts.end());
    if (!contexts.empty() && (contexts.front() < kKVChunk || contexts.front() % kKVChunk != 0)) {
        std::fprintf(stderr, "the shortest context must be a whole number of %lld positions\n",
                     (long long)kKVChunk);
        return 2;
    }
    std::printf("cpu: %s; integer dot product: %s; load %s\n", machine::cpuDescription().c_str(),
                int8PeakInstruction(), machine::loadAverage().c_str());
    try {
        benchSampling();
        if (!folder.empty()) {
            for (int t : threads)
                bench(fs::path(folder).filename().string(), folder, t, runs, contexts);
            benchChat(fs::path(folder).filename().string(), folder);
            return 0;
        }
        for (auto s : shapes()) {
            if (which != s.name && (which != "all" || s.large))
                continue;
            std::string name = s.name;
            if (layers > 0 && layers < s.shape.layers) {
                name += '/' + std::to_string(layers) + 'L';
                std::printf("%s: %d of its %lld layers\n", s.name, layers, (long long)s.shape.layers);
                s.shape.layers = layers;
                if (!s.shape.mixers.empty())
                    s.shape.mixers.resize(size_t(layers));
            }
            const std::string path = ensureModel(s);
            for (int t : threads)
                bench(name, path, t, runs, contexts);
            if (!s.shape.tokenizerFolder.empty()) // a chat turn needs a real tokenizer's template
                benchChat(name, path);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
