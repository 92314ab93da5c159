#include "io/safetensors.h"
#include "model_test_support.h"
#include "models/config.h"
#include "models/recurrent_kernels.h"
#include "models/transformer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <orvik/chat_session.h>
#include <random>
#include <stop_token>
#include <thread>

using namespace orvik;

namespace {

using support::relativeError;

std::vector<int32_t> someTokens(size_t n, int32_t salt) {
    std::vector<int32_t> out(n);
    for (size_t i = 0; i < n; ++i)
        out[i] = int32_t((i * 37 + size_t(salt) * 101 + 11) % 300);
    return out;
}

// The architectures with recurrent layers.
class Recurrent : public ::testing::TestWithParam<std::string> {
protected:
    std::unique_ptr<Transformer> load() {
        const std::string folder = scratch.tinyModel(GetParam());
        auto config =
            parseModelConfig(GetParam(), support::readFile(std::filesystem::path(folder) / "config.json"));
        config.quantization.activations = ActivationPrecision::Float;
        return std::make_unique<Transformer>(std::move(config), SafetensorsArchive::openFolder(folder));
    }
    support::ScratchFolder scratch;
};

TEST_P(Recurrent, ChunkedPrefillEqualsTheTokenByTokenRecurrence) {
    auto model = load();
    const size_t vocab = size_t(model->config().vocabSize), n = 150; // two whole chunks and part of a third
    const auto tokens = someTokens(n, 1);

    auto chunked = model->newCache();
    std::vector<float> all(n * vocab);
    ASSERT_TRUE(model->forward(tokens.data(), int64_t(n), *chunked, all.data(), true));

    auto stepped = model->newCache();
    std::vector<float> one(vocab);
    for (size_t t = 0; t < n; ++t) {
        model->forward(&tokens[t], 1, *stepped, one.data());
        ASSERT_LE(relativeError(all.data() + t * vocab, one.data(), vocab), 1e-4) << "position " << t;
    }
}

// An earlier prompt prefilled in steps leaves checkpoints at the ends of the steps; the newest
// RecurrentState::kMaxCheckpoints of them are kept. A prompt that diverges from it resumes from
// the latest kept one within the common part and ends where a fresh prefill ends.
TEST_P(Recurrent, DivergingPromptResumesFromTheRightCheckpoint) {
    auto model = load();
    const size_t vocab = size_t(model->config().vocabSize);
    const auto earlier = someTokens(64, 2);
    const struct {
        int64_t step, diverge, resume;
    } cases[] = {
        {16, 40, 32}, // checkpoints 16 32 48 64
        {16, 63, 48}, {16, 16, 16},
        {16, 10, 0},  {8, 44, 40}, // checkpoints 8 .. 64, of which 40 48 56 64 are kept
        {8, 30, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("step " + std::to_string(c.step) + ", diverging at " + std::to_string(c.diverge));
        auto cache = model->newCache();
        std::vector<float> logits(vocab);
        for (int64_t at = 0; at < 64; at += c.step)
            model->forward(earlier.data() + at, c.step, *cache, logits.data());

        std::vector<int32_t> prompt(earlier.begin(), earlier.begin() + c.diverge);
        const auto rest = someTokens(80 - size_t(c.diverge), 3);
        prompt.insert(prompt.end(), rest.begin(), rest.end());
        cache->trim(c.diverge);
        ASSERT_EQ(cache->length(), c.resume);
        model->forward(prompt.data() + c.resume, int64_t(prompt.size()) - c.resume, *cache, logits.data());

        auto fresh = model->newCache();
        std::vector<float> expected(vocab);
        model->forward(prompt.data(), int64_t(prompt.size()), *fresh, expected.data());
        EXPECT_LE(relativeError(logits.data(), expected.data(), vocab), 1e-4);
    }
}

// A prompt stopped once its recurrent layers have moved the state goes back to the latest
// checkpoint: the end of the last prompt, before the tokens decoded since, which are then run
// again. The stop comes from another thread at a growing delay until one lands inside the
// prompt; whatever the delay, going on from the cache ends where a fresh prefill ends.
TEST_P(Recurrent, AStoppedPromptGoesBackToTheLatestCheckpointAndResumesExactly) {
    auto model = load();
    model->setPieceBudget(1); // pieces of 64 tokens
    const size_t vocab = size_t(model->config().vocabSize);
    auto history = someTokens(40, 5);
    const auto decoded = someTokens(3, 6), prompt = someTokens(1500, 7);
    history.insert(history.end(), decoded.begin(), decoded.end());
    std::vector<int32_t> all = history;
    all.insert(all.end(), prompt.begin(), prompt.end());
    auto fresh = model->newCache();
    std::vector<float> expected(vocab);
    model->forward(all.data(), int64_t(all.size()), *fresh, expected.data());

    bool landedInside = false;
    for (int delayUs = 50; delayUs < 200000 && !landedInside; delayUs *= 2) {
        SCOPED_TRACE("stop after " + std::to_string(delayUs) + " us");
        auto cache = model->newCache();
        std::vector<float> logits(vocab);
        model->forward(history.data(), 40, *cache, logits.data()); // checkpoint at 40
        for (size_t t = 40; t < 43; ++t)
            model->forward(&history[t], 1, *cache, logits.data());
        std::stop_source stop;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
            stop.request_stop();
        });
        const bool done = model->forward(prompt.data(), int64_t(prompt.size()), *cache, logits.data(), false,
                                         stop.get_token());
        stopper.join();
        if (!done) {
            // Stopped before any layer moved the state, or back at the checkpoint.
            ASSERT_TRUE(cache->length() == 43 || cache->length() == 40) << cache->length();
            landedInside = cache->length() == 40;
            const int64_t at = cache->length();
            ASSERT_TRUE(model->forward(all.data() + at, int64_t(all.size()) - at, *cache, logits.data()));
        }
        ASSERT_EQ(cache->length(), int64_t(all.size()));
        EXPECT_LE(relativeError(logits.data(), expected.data(), vocab), 1e-4);
    }
    EXPECT_TRUE(landedInside);
}

TEST_P(Recurrent, StateIsCountedWithTheCache) {
    auto model = load();
    auto cache = model->newCache();
    ASSERT_NE(cache->recurrent(), nullptr);
    const size_t empty = cache->bytes();
    EXPECT_GT(empty, 0u); // the live state, before any position
    const auto tokens = someTokens(20, 4);
    std::vector<float> logits(size_t(model->config().vocabSize));
    model->forward(tokens.data(), 20, *cache, logits.data());
    EXPECT_EQ(cache->recurrent()->checkpointCount(), 1);
    EXPECT_GT(cache->bytes(), empty);
}

const GenerateParameters kGreedy{.maxTokens = 10, .temperature = 0, .prefillStepSize = 16};

std::string reply(ChatSession& session, const std::string& prompt,
                  std::optional<Completion>* completion = nullptr) {
    std::string text;
    session.respond(prompt, [&](const GenerationEvent& event) {
        if (auto* chunk = std::get_if<TextChunk>(&event))
            text += chunk->text;
        else if (completion)
            *completion = std::get<Completion>(event);
    });
    return text;
}

TEST_P(Recurrent, SecondTurnOnTheKeptStateEqualsAFreshSessionGivenTheHistory) {
    auto container = loadContainer(scratch.tinyModel(GetParam()));
    ChatSession kept(container, std::string("Answer in one line."), {}, kGreedy);
    const std::string first = reply(kept, "Hello there, how is the weather today?");
    std::optional<Completion> keptDone, freshDone;
    const std::string second = reply(kept, "And tomorrow?", &keptDone);

    ChatSession fresh(container, std::string("Answer in one line."),
                      {{"user", "Hello there, how is the weather today?"}, {"assistant", first}}, kGreedy);
    EXPECT_EQ(reply(fresh, "And tomorrow?", &freshDone), second);
    ASSERT_TRUE(keptDone && freshDone);
    EXPECT_EQ(keptDone->promptTokenCount, freshDone->promptTokenCount);
}

// Both scans against the recurrence in double precision, over a state width with a vector tail;
// then a state left to decay by half per step, which must go to zero without passing through
// subnormal floats (each step on those costs several times a normal one).
TEST(SelectiveScan, BothFormsFollowTheRecurrenceAndADecayedStateGoesToZero) {
    const int64_t P = 3, N = 21, n = 5;
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    auto randoms = [&](size_t count) {
        std::vector<float> v(count);
        for (float& f : v)
            f = uniform(rng);
        return v;
    };
    const auto x = randoms(size_t(n * P)), B = randoms(size_t(n * N)), C = randoms(size_t(n * N));
    std::vector<float> dt(size_t(n * P));
    for (float& f : dt)
        f = 0.1f + 0.5f * std::fabs(uniform(rng));
    const auto A = randoms(size_t(P * N)); // Mamba-1's per channel and state index
    const float headA = -0.7f, D = 0.3f;
    const std::vector<float> skips(size_t(P), D);
    for (const bool perChannel : {false, true}) {
        SCOPED_TRACE(perChannel ? "channels" : "head");
        std::vector<float> S(size_t(P * N), 0.25f), y(size_t(n * P));
        std::vector<double> want(S.begin(), S.end());
        if (perChannel)
            selectiveScanChannels(S.data(), x.data(), P, B.data(), C.data(), N, dt.data(), P, A.data(),
                                  skips.data(), n, 0, P, N, y.data(), P);
        else
            selectiveScan(S.data(), x.data(), P, B.data(), C.data(), N, dt.data(), headA, D, n, P, N,
                          y.data(), P);
        for (int64_t t = 0; t < n; ++t)
            for (int64_t p = 0; p < P; ++p) {
                const double step = perChannel ? dt[size_t(t * P + p)] : dt[size_t(t)];
                double out = D * x[size_t(t * P + p)];
                for (int64_t j = 0; j < N; ++j) {
                    double& s = want[size_t(p * N + j)];
                    s = std::exp(step * (perChannel ? A[size_t(p * N + j)] : headA)) * s +
                        step * x[size_t(t * P + p)] * B[size_t(t * N + j)];
                    out += s * C[size_t(t * N + j)];
                }
                ASSERT_NEAR(y[size_t(t * P + p)], out, 1e-5) << "token " << t << " row " << p;
            }
        for (size_t i = 0; i < S.size(); ++i)
            ASSERT_NEAR(S[i], want[i], 1e-5) << "state " << i;

        // Decay by one half per step with no input, for long enough to pass below the normal floats.
        const std::vector<float> zeros(size_t(N), 0.0f), halves(size_t(P * N), -std::log(2.0f));
        const float one = 1.0f;
        std::vector<float> last(static_cast<size_t>(P)), steps(static_cast<size_t>(P), 1.0f);
        for (int step = 0; step < 160; ++step) {
            if (perChannel)
                selectiveScanChannels(S.data(), x.data(), 0, zeros.data(), zeros.data(), 0, steps.data(), 0,
                                      halves.data(), skips.data(), 1, 0, P, N, last.data(), 0);
            else
                selectiveScan(S.data(), x.data(), 0, zeros.data(), zeros.data(), 0, &one, -std::log(2.0f), D,
                              1, P, N, last.data(), 0);
            for (size_t i = 0; i < S.size(); ++i)
                ASSERT_NE(std::fpclassify(S[i]), FP_SUBNORMAL) << "step " << step << " state " << i;
        }
        EXPECT_TRUE(std::all_of(S.begin(), S.end(), [](float v) { return v == 0.0f; }));
    }
}

// Lightning attention's scan against its recurrence in double precision, over a head width with a
// vector tail and tokens strided as the fused projection leaves them; then a state left to decay by
// half per step, which must go to zero without passing through subnormal floats.
TEST(DecayedLinearAttention, FollowsTheRecurrenceAndADecayedStateGoesToZero) {
    const int64_t D = 19, n = 6, stride = 3 * D + 5, yStride = D + 3;
    const float r = 0.8f;
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    std::vector<float> qkv(size_t(n * stride)), S(size_t(D * D)), y(size_t(n * yStride), 7.0f);
    for (float& f : qkv)
        f = uniform(rng);
    for (float& f : S)
        f = uniform(rng);
    std::vector<double> want(S.begin(), S.end());
    decayedLinearAttention(S.data(), qkv.data(), qkv.data() + D, qkv.data() + 2 * D, stride, r, n, D,
                           y.data(), yStride);
    for (int64_t t = 0; t < n; ++t) {
        const float *q = qkv.data() + t * stride, *k = q + D, *v = k + D;
        for (int64_t i = 0; i < D; ++i)
            for (int64_t j = 0; j < D; ++j)
                want[size_t(i * D + j)] = r * want[size_t(i * D + j)] + double(k[i]) * v[j];
        for (int64_t j = 0; j < D; ++j) {
            double out = 0;
            for (int64_t i = 0; i < D; ++i)
                out += double(q[i]) * want[size_t(i * D + j)];
            ASSERT_NEAR(y[size_t(t * yStride + j)], out, 1e-4) << "token " << t << " column " << j;
        }
    }
    for (size_t i = 0; i < S.size(); ++i)
        ASSERT_NEAR(S[i], want[i], 1e-5) << "state " << i;

    const std::vector<float> zeros(size_t(3 * D), 0.0f);
    for (int step = 0; step < 160; ++step) {
        decayedLinearAttention(S.data(), zeros.data(), zeros.data(), zeros.data(), 0, 0.5f, 1, D, y.data(),
                               0);
        for (size_t i = 0; i < S.size(); ++i)
            ASSERT_NE(std::fpclassify(S[i]), FP_SUBNORMAL) << "step " << step << " state " << i;
    }
    EXPECT_TRUE(std::all_of(S.begin(), S.end(), [](float v) { return v == 0.0f; }));
}

INSTANTIATE_TEST_SUITE_P(Hybrid, Recurrent,
                         ::testing::Values("lfm2", "qwen3_next", "qwen3_5", "qwen3_5_text", "qwen3_5_moe",
                                           "qwen3_5_moe_text", "mamba2", "jamba", "nemotron_h",
                                           "granitemoehybrid", "baichuan_m1", "minimax"),
                         [](const auto& info) { return info.param; });

} // namespace
