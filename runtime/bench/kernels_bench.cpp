// Kernel benchmarks: the 4-bit group-64 matrix-vector product at the layer shapes of Qwen3-0.6B
// and Llama-3.2-1B (from memory, and on one thread from cache: the bound its arithmetic sets),
// all matrix-vector products of one decoding step, the blocked products of a 512-token prompt
// (also at Phi-2's and StarCoder2-3B's ungated shapes), MXFP4 products at gpt-oss-20b's expert
// shape, one layer's attention of a decoded token over long contexts (plain, soft-capped and
// windowed), and the machine's read bandwidth they are bounded by.
//
//   kernels_bench [--benchmark_filter=...]
// Products take their input rounded to 8 bits, as models run; the step benchmarks also run with
// exact float input (second argument 1).
// "share" is the achieved weight-read rate as a part of the measured bandwidth at the same thread
// count; "tokens/s" on the decode-step rows is the bound those products alone set. Prompt products
// count one multiply-add per weight and token (rows x cols x tokens), and "peak share" is their rate
// as a part of the integer dot-product peak (Int8Peak, the kernels' instruction in independent
// chains) at the same thread count; on one thread (Int8Peak/1, PrefillTileInCache) both are per
// second of CPU time, one core's rates whatever else the machine runs.

#include "core/buffer.h"
#include "core/thread_pool.h"
#include "kernels/attention.h"
#include "kernels/bandwidth.h"
#include "kernels/int8_peak.h"
#include "kernels/mxfp4.h"
#include "kernels/quantized.h"
#include "kernels/quantized_kernels.h"
#include "machine.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <vector>

using namespace orvik;

namespace {

ThreadPool* poolFor(int threads) {
    static std::mutex mutex;
    static std::map<int, std::unique_ptr<ThreadPool>> pools;
    std::lock_guard<std::mutex> lock(mutex);
    auto& pool = pools[threads];
    if (!pool)
        pool = std::make_unique<ThreadPool>(threads);
    return pool.get();
}

double bandwidthFor(int threads) {
    static std::map<int, double> measured;
    auto it = measured.find(threads);
    if (it == measured.end())
        it = measured.emplace(threads, measureReadBandwidth(poolFor(threads), size_t(512) << 20, 5)).first;
    return it->second;
}

double peakFor(int threads) {
    static std::map<int, double> measured;
    auto it = measured.find(threads);
    if (it == measured.end())
        it = measured.emplace(threads, measureInt8Peak(threads > 1 ? poolFor(threads) : nullptr, 5)).first;
    return it->second;
}

// A 4-bit, group-64 matrix with random packed values and bf16 scales, in one counted buffer.
struct Matrix {
    std::shared_ptr<Buffer> storage;
    QuantizedMatrix w;
    size_t bytes = 0;

    Matrix(int64_t rows, int64_t cols, std::mt19937& rng, int bits = 4, int group = 64,
           ActivationPrecision activations = ActivationPrecision::Int8) {
        const size_t packedBytes = size_t(rows * cols * bits / 8);
        const size_t scaleBytes = size_t(rows * (cols / group)) * 2;
        bytes = packedBytes + 2 * scaleBytes;
        storage = Buffer::allocate(bytes);
        auto* words = storage->as<uint32_t>();
        for (size_t i = 0; i < packedBytes / 4; ++i)
            words[i] = uint32_t(rng());
        auto* scales = reinterpret_cast<uint16_t*>(storage->as<uint8_t>() + packedBytes);
        for (size_t i = 0; i < scaleBytes; ++i) // scales then biases: bf16 around 0.01 and 0.1
            scales[i] =
                i < scaleBytes / 2 ? uint16_t(0x3c24 + (rng() & 0x3f)) : uint16_t(0x3dcc + (rng() & 0x3f));
        w = {words, scales, scales + scaleBytes / 2, ScalarType::BF16, rows, cols, bits, group, activations};
    }
};

struct LayerShape {
    const char* name;
    int64_t rows, cols;
};

// Output by input features of each product in one decoder layer, and the output head.
struct ModelShape {
    const char* name;
    int layers;
    std::vector<LayerShape> layer;
    LayerShape head;
};

const ModelShape kQwen3{"Qwen3-0.6B",
                        28,
                        {{"q", 2048, 1024},
                         {"k", 1024, 1024},
                         {"v", 1024, 1024},
                         {"o", 1024, 2048},
                         {"gate", 3072, 1024},
                         {"up", 3072, 1024},
                         {"down", 1024, 3072}},
                        {"head", 151936, 1024}};
const ModelShape kLlama{"Llama-3.2-1B",
                        16,
                        {{"q", 2048, 2048},
                         {"k", 512, 2048},
                         {"v", 512, 2048},
                         {"o", 2048, 2048},
                         {"gate", 8192, 2048},
                         {"up", 8192, 2048},
                         {"down", 2048, 8192}},
                        {"head", 128256, 2048}};
// Feed-forward blocks without a gate, their wide matrices twice as large as a gated block's.
const ModelShape kPhi2{"Phi-2",
                       32,
                       {{"q", 2560, 2560},
                        {"k", 2560, 2560},
                        {"v", 2560, 2560},
                        {"dense", 2560, 2560},
                        {"fc1", 10240, 2560},
                        {"fc2", 2560, 10240}},
                       {"head", 51200, 2560}};
const ModelShape kStarCoder2{"StarCoder2-3B",
                             30,
                             {{"q", 3072, 3072},
                              {"k", 256, 3072},
                              {"v", 256, 3072},
                              {"o", 3072, 3072},
                              {"c_fc", 12288, 3072},
                              {"c_proj", 3072, 12288}},
                             {"head", 49152, 3072}};

// Copies of one shape filling at least 256 MiB, so each call reads its weights from memory as a
// decoding step does, not from cache.
void BM_MatVec4Bit(benchmark::State& state, LayerShape shape) {
    const int threads = int(state.range(0));
    std::mt19937 rng(7);
    std::vector<Matrix> copies;
    size_t total = 0;
    while (total < (size_t(256) << 20) || copies.empty()) {
        copies.emplace_back(shape.rows, shape.cols, rng);
        total += copies.back().bytes;
    }
    std::vector<float> x(static_cast<size_t>(shape.cols), 0.5f), y(static_cast<size_t>(shape.rows));
    ThreadPool* pool = poolFor(threads);
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const Matrix& m = copies[i++ % copies.size()];
        quantizedMatVec(m.w, x.data(), y.data(), pool);
        benchmark::DoNotOptimize(y.data());
        bytes += m.bytes;
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["share"] =
        benchmark::Counter(double(bytes) / bandwidthFor(threads), benchmark::Counter::kIsRate);
}

// One matrix read again and again from cache on one thread: the kernel's own rate per CPU-second,
// the bound its arithmetic sets, apart from memory and from the pool. A shape larger than a core's
// cache keeps as many of its rows as fit 512 KiB: the rate per byte depends on the row length.
void BM_MatVec4BitInCache(benchmark::State& state, LayerShape shape) {
    std::mt19937 rng(7);
    const int64_t rows = std::clamp<int64_t>((int64_t(512) << 10) / (shape.cols / 2) / 4 * 4, 4, shape.rows);
    const Matrix m(rows, shape.cols, rng);
    std::vector<float> x(static_cast<size_t>(shape.cols), 0.5f), y(static_cast<size_t>(rows));
    for (auto _ : state) {
        quantizedMatVec(m.w, x.data(), y.data(), nullptr);
        benchmark::DoNotOptimize(y.data());
    }
    state.SetBytesProcessed(int64_t(double(state.iterations()) * double(m.bytes)));
}

// An MXFP4 matrix of gpt-oss-20b's expert shape with random codes and scales near 2^-6.
struct Mxfp4Weights {
    std::shared_ptr<Buffer> storage;
    Mxfp4Matrix w;
    size_t bytes = 0;

    Mxfp4Weights(int64_t rows, int64_t cols, std::mt19937& rng) {
        const size_t packedBytes = size_t(rows * cols / 2), scaleBytes = size_t(rows * cols / kMxfp4Group);
        bytes = packedBytes + scaleBytes;
        storage = Buffer::allocate(bytes);
        auto* words = storage->as<uint32_t>();
        for (size_t i = 0; i < packedBytes / 4; ++i)
            words[i] = uint32_t(rng());
        uint8_t* scales = storage->as<uint8_t>() + packedBytes;
        for (size_t i = 0; i < scaleBytes; ++i)
            scales[i] = uint8_t(119 + rng() % 4);
        w = {words, scales, rows, cols};
    }
};

// MXFP4 products at an expert's shape: one input from memory as decoding reads it (copies filling
// 256 MiB), and the 64 inputs an expert gets of a 512-token prompt (second argument 64).
void BM_Mxfp4(benchmark::State& state) {
    const int threads = int(state.range(0));
    const int64_t m = state.range(1), rows = 2880, cols = 2880;
    std::mt19937 rng(17);
    std::vector<Mxfp4Weights> copies;
    size_t total = 0;
    while (total < (size_t(256) << 20) || copies.empty()) {
        copies.emplace_back(rows, cols, rng);
        total += copies.back().bytes;
    }
    std::vector<float> x(static_cast<size_t>(m * cols), 0.5f), y(static_cast<size_t>(m * rows));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(int(i % 13) - 6) * 0.1f;
    ThreadPool* pool = poolFor(threads);
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        const Mxfp4Weights& w = copies[i++ % copies.size()];
        mxfp4MatMul(w.w, x.data(), m, y.data(), pool);
        benchmark::DoNotOptimize(y.data());
        bytes += w.bytes;
    }
    state.SetBytesProcessed(int64_t(bytes));
    state.counters["share"] =
        benchmark::Counter(double(bytes) / bandwidthFor(threads), benchmark::Counter::kIsRate);
    state.counters["GMAC/s"] = benchmark::Counter(double(state.iterations()) * double(m * rows * cols) / 1e9,
                                                  benchmark::Counter::kIsRate);
}

// Every matrix-vector product of one decoding step, each with its own weights.
ActivationPrecision precisionArg(const benchmark::State& state) {
    return state.range(1) ? ActivationPrecision::Float : ActivationPrecision::Int8;
}

void BM_DecodeStepMatVecs(benchmark::State& state, const ModelShape* model) {
    const int threads = int(state.range(0));
    std::mt19937 rng(11);
    std::vector<Matrix> matrices;
    size_t stepBytes = 0;
    for (int l = 0; l < model->layers; ++l)
        for (const auto& s : model->layer)
            matrices.emplace_back(s.rows, s.cols, rng, 4, 64, precisionArg(state));
    matrices.emplace_back(model->head.rows, model->head.cols, rng, 4, 64, precisionArg(state));
    int64_t widest = 0;
    for (const auto& m : matrices) {
        stepBytes += m.bytes;
        widest = std::max({widest, m.w.rows, m.w.cols});
    }
    std::vector<float> x(static_cast<size_t>(widest), 0.25f), y(static_cast<size_t>(widest));
    ThreadPool* pool = poolFor(threads);
    for (auto _ : state) {
        for (const auto& m : matrices)
            quantizedMatVec(m.w, x.data(), y.data(), pool);
        benchmark::DoNotOptimize(y.data());
    }
    const double steps = double(state.iterations());
    state.SetBytesProcessed(int64_t(steps * double(stepBytes)));
    state.counters["tokens/s"] = benchmark::Counter(steps, benchmark::Counter::kIsRate);
    state.counters["share"] =
        benchmark::Counter(steps * double(stepBytes) / bandwidthFor(threads), benchmark::Counter::kIsRate);
    state.counters["MB/token"] = double(stepBytes) / 1e6;
}

// Every matrix product of one 512-token prompt through the decoder layers (the head only runs on
// the last token, so it is left out).
void BM_PrefillStepMatMuls(benchmark::State& state, const ModelShape* model) {
    const int threads = int(state.range(0));
    const int64_t tokens = 512;
    std::mt19937 rng(13);
    std::vector<Matrix> matrices;
    double macs = 0;
    for (int l = 0; l < model->layers; ++l)
        for (const auto& s : model->layer) {
            matrices.emplace_back(s.rows, s.cols, rng, 4, 64, precisionArg(state));
            macs += double(s.rows) * double(s.cols) * double(tokens);
        }
    int64_t widest = 0;
    for (const auto& m : matrices)
        widest = std::max({widest, m.w.rows, m.w.cols});
    std::vector<float> x(static_cast<size_t>(widest * tokens), 0.25f),
        y(static_cast<size_t>(widest * tokens));
    ThreadPool* pool = poolFor(threads);
    for (auto _ : state) {
        for (const auto& m : matrices)
            quantizedMatMul(m.w, x.data(), tokens, y.data(), pool);
        benchmark::DoNotOptimize(y.data());
    }
    const double runs = double(state.iterations());
    state.counters["tokens/s"] = benchmark::Counter(runs * double(tokens), benchmark::Counter::kIsRate);
    state.counters["GMAC/s"] = benchmark::Counter(runs * macs / 1e9, benchmark::Counter::kIsRate);
    state.counters["peak share"] =
        benchmark::Counter(runs * macs / peakFor(threads), benchmark::Counter::kIsRate);
}

// Input rows rounded for the integer kernels, in storage of their own.
struct RoundedInput {
    std::shared_ptr<Buffer> q; // on cache lines, as the products' own storage
    std::vector<float> scales, sums;
    Int8Input in;

    RoundedInput(const QuantizedMatrix& w, const std::vector<float>& x, int64_t tokens) {
        const int64_t lanes = w.cols * w.bits / 32, groups = (w.cols / w.groupSize + 15) / 16 * 16;
        q = Buffer::allocate(size_t(tokens * w.cols));
        scales.resize(size_t(tokens * lanes));
        sums.assign(size_t(tokens * groups), 0.0f);
        for (int64_t t = 0; t < tokens; ++t)
            kernels::int8QuantizeRow(w, x.data() + t * w.cols, q->as<int8_t>() + t * w.cols,
                                     scales.data() + t * lanes, sums.data() + t * groups);
        in = {q->as<int8_t>(), scales.data(), sums.data(), lanes, groups};
    }
};

// One tile of rows from cache on one thread over a block of 128 tokens already rounded: the prompt
// kernel's own rate per CPU-second against the one-thread peak measured just before and after it,
// apart from memory, the pool and the rounding (RoundInput).
void BM_PrefillTileInCache(benchmark::State& state) {
    const int64_t rows = state.range(0), cols = state.range(1), tokens = 128;
    std::mt19937 rng(19);
    const Matrix m(rows, cols, rng);
    std::vector<float> x(size_t(tokens * cols)), y(size_t(tokens * rows));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(int(i % 17) - 8) * 0.03f;
    const RoundedInput rounded(m.w, x, tokens);
    const bool gemm = kernels::int8GemmFits(m.w);
    const double peakBefore = measureInt8Peak(nullptr, 3);
    for (auto _ : state) {
        if (gemm)
            kernels::int8Gemm(m.w, rounded.in, 0, tokens, 0, rows, y.data(), rows);
        else
            kernels::int8Product(m.w, rounded.in, 0, tokens, 0, rows, y.data(), rows);
        benchmark::DoNotOptimize(y.data());
    }
    const double macs = double(state.iterations()) * double(rows * cols * tokens);
    const double peak = std::max(peakBefore, measureInt8Peak(nullptr, 3));
    state.counters["GMAC/s"] = benchmark::Counter(macs / 1e9, benchmark::Counter::kIsRate);
    state.counters["peak share"] = benchmark::Counter(macs / peak, benchmark::Counter::kIsRate);
}

// Rounding 128 input rows to 8 bits for the integer kernels, on one thread from cache.
void BM_RoundInput(benchmark::State& state) {
    const int64_t cols = state.range(0), tokens = 128;
    std::mt19937 rng(23);
    const Matrix m(4, cols, rng);
    std::vector<float> x(size_t(tokens * cols));
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = float(int(i % 17) - 8) * 0.03f;
    for (auto _ : state) {
        const RoundedInput rounded(m.w, x, tokens);
        benchmark::DoNotOptimize(rounded.q->data());
    }
    state.counters["ns/column"] =
        benchmark::Counter(double(state.iterations()) * double(tokens * cols) * 1e-9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The cost of handing one small job to every thread and waiting for it, as a decoding step does
// about two hundred times.
void BM_PoolHandOff(benchmark::State& state) {
    ThreadPool* pool = poolFor(int(state.range(0)));
    std::vector<int64_t> sink(size_t(pool->size()) * 8);
    for (auto _ : state)
        pool->parallelFor(pool->size(), [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i)
                sink[size_t(i) * 8] += i;
        });
    benchmark::DoNotOptimize(sink.data());
}

// One layer's attention of a decoded token over a half-precision cache of `positions` positions, at
// the head shapes of Qwen3-0.6B (16 query heads over 8) and of the 8B models (32 over 8), head size
// 128; "share" is the cache's read rate against the bandwidth. Each layer of a model has a cache of
// its own, so the run goes over several, more than the caches of the machine hold.
// Attention kinds: plain, scores soft-capped at 50 (Gemma 2), a window of 4,096 positions.
enum class AttentionKind { plain, softCapped, windowed };

void decodeAttention(benchmark::State& state, AttentionKind kind) {
    const int threads = int(state.range(0));
    const int64_t heads = state.range(1), kvHeads = 8, headDim = 128, positions = state.range(2);
    const int64_t chunks = (positions + kKVChunk - 1) / kKVChunk;
    const size_t chunkBytes = size_t(kvChunkElements(kvHeads, headDim)) * 2;
    const int64_t layers = std::max<int64_t>(2, (int64_t(256) << 20) / int64_t(chunkBytes * size_t(chunks)));
    std::vector<std::shared_ptr<Buffer>> storage;
    std::vector<std::vector<uint16_t*>> caches(static_cast<size_t>(layers));
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> bits(0x2c00, 0x3c00); // halves in [1/16, 1]
    for (auto& cache : caches)
        for (int64_t c = 0; c < chunks; ++c) {
            storage.push_back(Buffer::allocate(chunkBytes));
            auto* h = storage.back()->as<uint16_t>();
            for (size_t i = 0; i < chunkBytes / 2; ++i)
                h[i] = uint16_t(bits(rng) | (rng() & 1 ? 0x8000 : 0));
            cache.push_back(h);
        }
    std::vector<float> q(size_t(heads * headDim), 0.1f), out(q.size());
    AttentionParams p{heads, kvHeads, headDim, 1.0f / std::sqrt(float(headDim))};
    if (kind == AttentionKind::softCapped)
        p.softcap = 50.0f;
    if (kind == AttentionKind::windowed)
        p.window = 4096;
    ThreadPool* pool = poolFor(threads);
    int64_t layer = 0;
    for (auto _ : state) {
        attention(p, q.data(), 1, positions - 1, caches[size_t(layer)].data(), out.data(), pool);
        layer = (layer + 1) % layers;
        benchmark::DoNotOptimize(out.data());
    }
    const double read =
        double(kind == AttentionKind::windowed ? std::min<int64_t>(positions, p.window) : positions);
    const double bytes = read * double(2 * kvHeads * headDim) * 2;
    state.SetBytesProcessed(int64_t(double(state.iterations()) * bytes));
    state.counters["share"] = benchmark::Counter(double(state.iterations()) * bytes / bandwidthFor(threads),
                                                 benchmark::Counter::kIsRate);
}

void BM_DecodeAttention(benchmark::State& state) {
    decodeAttention(state, AttentionKind::plain);
}
// The same with soft-capped scores, and with a window: what Gemma 2's layers cost beside plain ones.
void BM_DecodeAttentionSoftCapped(benchmark::State& state) {
    decodeAttention(state, AttentionKind::softCapped);
}
void BM_DecodeAttentionWindowed(benchmark::State& state) {
    decodeAttention(state, AttentionKind::windowed);
}

// The figure every "peak share" is measured against.
void BM_Int8Peak(benchmark::State& state) {
    const int threads = int(state.range(0));
    double peak = 0;
    for (auto _ : state)
        peak = peakFor(threads);
    state.counters["GMAC/s"] = peak / 1e9;
    state.SetLabel(int8PeakInstruction());
}

// The figure every "share" below is measured against.
void BM_ReadBandwidth(benchmark::State& state) {
    const int threads = int(state.range(0));
    double bw = 0;
    for (auto _ : state)
        bw = bandwidthFor(threads);
    state.counters["GB/s"] = bw / 1e9;
}

void registerAll() {
    benchmark::RegisterBenchmark("PoolHandOff", BM_PoolHandOff)
        ->Arg(2)
        ->Arg(8)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("ReadBandwidth", BM_ReadBandwidth)
        ->Arg(1)
        ->Arg(2)
        ->Arg(8)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("Int8Peak", BM_Int8Peak)
        ->Arg(1)
        ->Arg(2)
        ->Arg(8)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("PrefillTileInCache", BM_PrefillTileInCache)
        ->ArgNames({"rows", "cols"})
        ->Args({64, 1024})
        ->Args({64, 2048})
        ->Args({32, 8192})
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("RoundInput", BM_RoundInput)
        ->Arg(1024)
        ->Arg(8192)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("DecodeAttention", BM_DecodeAttention)
        ->ArgNames({"threads", "heads", "positions"})
        ->ArgsProduct({{1, 8}, {16, 32}, {4096, 16384}})
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    using Bench = void (*)(benchmark::State&);
    for (const auto& [name, fn] :
         {std::pair<const char*, Bench>{"DecodeAttentionSoftCapped", BM_DecodeAttentionSoftCapped},
          std::pair<const char*, Bench>{"DecodeAttentionWindowed", BM_DecodeAttentionWindowed}})
        benchmark::RegisterBenchmark(name, fn)
            ->ArgNames({"threads", "heads", "positions"})
            ->ArgsProduct({{1, 8}, {16}, {4096, 16384}})
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Mxfp4/2880x2880", BM_Mxfp4)
        ->ArgsProduct({{1, 8}, {1, 64}})
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
    for (const ModelShape* model : {&kQwen3, &kLlama}) {
        std::vector<LayerShape> shapes = model->layer;
        shapes.push_back(model->head);
        for (const auto& s : shapes) {
            if (&s != &shapes.front() && (std::string(s.name) == "v" || std::string(s.name) == "up"))
                continue; // same shape as k and gate
            auto name = std::string("MatVec4Bit/") + model->name + "/" + s.name + "/" +
                        std::to_string(s.rows) + "x" + std::to_string(s.cols);
            benchmark::RegisterBenchmark(name.c_str(), BM_MatVec4Bit, s)
                ->Arg(1)
                ->Arg(2)
                ->Arg(8)
                ->Unit(benchmark::kMicrosecond);
            benchmark::RegisterBenchmark((name + "/in-cache").c_str(), BM_MatVec4BitInCache, s)
                ->Unit(benchmark::kMicrosecond);
        }
        benchmark::RegisterBenchmark((std::string("DecodeStepMatVecs/") + model->name).c_str(),
                                     BM_DecodeStepMatVecs, model)
            ->ArgsProduct({{2, 8}, {0, 1}})
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("PrefillStepMatMuls/") + model->name).c_str(),
                                     BM_PrefillStepMatMuls, model)
            ->ArgsProduct({{2, 8}, {0, 1}})
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
    }
    for (const ModelShape* model : {&kPhi2, &kStarCoder2})
        benchmark::RegisterBenchmark((std::string("PrefillStepMatMuls/") + model->name).c_str(),
                                     BM_PrefillStepMatMuls, model)
            ->ArgsProduct({{2, 8}, {0}})
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(2.0);
}

} // namespace

int main(int argc, char** argv) {
    registerAll();
    benchmark::AddCustomContext("cpu", machine::cpuDescription());
    benchmark::AddCustomContext("load at start", machine::loadAverage());
    benchmark::AddCustomContext("integer dot product", int8PeakInstruction());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::printf("load at end: %s\n", machine::loadAverage().c_str());
    benchmark::Shutdown();
    return 0;
}
