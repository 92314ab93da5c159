/*
 * Builds a decoder from its config, giving each layer a mixer, a feed-forward or experts block, or
 * both, and runs pieces of tokens through them. In forward, x carries the residual stream and h
 * the normed input of the block to come. A block's output is added to x in the same pass that
 * writes the next norm to h, so each iteration must end with h ready for the following layer, or
 * for the head after the last. The constructor also gathers the largest attention widths, from
 * which forward sizes the buffers that its layers share.
 */
#include "models/plain_decoder.h"

#include "core/buffer.h"
#include "kernels/elementwise.h"
#include "models/attention_mixer.h"
#include "models/gated_delta_net.h"
#include "models/kv_cache.h"
#include "models/latent_attention.h"
#include "models/lightning_attention.h"
#include "models/mamba1.h"
#include "models/mamba2.h"
#include "models/parallel_mixer.h"
#include "models/rotary.h"
#include "models/rows.h"
#include "models/short_conv.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

namespace orvik {

PlainDecoder::PlainDecoder(WeightBinder& bind, const ModelConfig& config, const WeightPrefix& prefix)
    : c_(config) {
    const ModelConfig& c = c_;
    const int64_t H = c.hiddenSize;
    const ModuleNames& names = c.names;
    embedding_ = bind.linear(prefix.model + names.embedding, c.vocabSize, H, false);
    AttentionMixer::Scales attentionScales;
    attentionScales.value = float(c.valueScale);
    DenseFeedForward::Scales feedForwardScales;
    float attentionOut = 1, besideOut = 1;
    embeddingScale_ = float(c.embeddingMultiplier);
    logitScale_ = float(c.logitMultiplier);
    // Falcon-H1's multipliers: MLX's conversion turns conv1d to [C][K][1] and folds them into the
    // weights, all but the key's and the attention input's share in v_proj; transformers' layout
    // [C][1][K] keeps them all apart. Attention has no biases, so its input's multiplier can go on
    // the projections' outputs.
    const MupMultipliers& mup = c.mup;
    bool rawMup = false;
    if (mup.present) {
        const TensorView* conv =
            bind.find(prefix.model + names.layers + ".0." + names.mamba + ".conv1d.weight");
        // Layer 0's convolution stands for all layers. The test on shape[2] keeps a kernel of 1,
        // where both layouts look alike, from counting as raw: [C][1][4] is raw, [C][4][1] is not.
        rawMup = conv && conv->shape.size() == 3 && conv->shape[1] == 1 && conv->shape[2] > 1;
        attentionScales.key = float(mup.key);
        attentionScales.value *= float(mup.attentionIn);
        if (rawMup) {
            embeddingScale_ *= float(mup.embedding);
            logitScale_ *= float(mup.lmHead);
            attentionScales.query = float(mup.attentionIn);
            attentionScales.key *= float(mup.attentionIn);
            attentionOut = float(mup.attentionOut);
            besideOut = float(mup.ssmOut);
            feedForwardScales.gate = float(mup.gate);
            feedForwardScales.down = float(mup.down);
        }
    }
    if (!c.gatedMlp) {
        int64_t widest = c.intermediateSize;
        for (const LayerSpec& spec : c.layers)
            widest = std::max(widest, spec.intermediate);
        // The feed-forward blocks are handed a pointer into ones_, so it gets its final size,
        // enough for the widest layer, before the first of them is built.
        ones_.assign(size_t(widest), 1.0f);
    }
    const double eps = c.rmsNormEps;
    for (int64_t i = 0; i < c.numLayers; ++i) {
        const std::string p = prefix.model + names.layers + "." + std::to_string(i) + ".";
        Layer layer;
        layer.spec = c.layers[size_t(i)];
        const LayerSpec& spec = layer.spec;
        // A zero in the layer's spec stands for the config's common value: spec.headDim 0 with
        // c.headDim 128 gives 128.
        layer.heads = spec.heads ? spec.heads : c.numHeads;
        layer.kvHeads = spec.kvHeads ? spec.kvHeads : c.numKVHeads;
        layer.headDim = spec.headDim ? spec.headDim : c.headDim;
        const int64_t intermediate = spec.intermediate ? spec.intermediate : c.intermediateSize;
        // Without an input norm the member stays empty, and applying it copies the row, so forward
        // needs no case of its own for this layout.
        if (c.block != BlockLayout::postNorm)
            layer.inputNorm = bindNorm(bind, c, p + names.inputNorm, H);
        // A layer of one block (a mixer alone, or a feed-forward block alone) has only its input norm.
        const bool oneBlock = !spec.feedForward || spec.mixer == Mixer::none;
        if (c.block != BlockLayout::parallel && !oneBlock)
            layer.postAttentionNorm = bindNorm(bind, c, p + names.postAttentionNorm, H);
        if (c.sandwichNorms)
            layer.preFeedForwardNorm = bindNorm(bind, c, p + names.preFeedForwardNorm, H);
        if (c.sandwichNorms || c.block == BlockLayout::postNorm)
            layer.postFeedForwardNorm = bindNorm(bind, c, p + names.postFeedForwardNorm, H);
        switch (spec.mixer) {
        case Mixer::shortConv:
            layer.mixer = std::make_unique<ShortConv>(bind, p + "conv.", H, c.shortConv);
            break;
        case Mixer::gatedDeltaNet:
            layer.mixer = std::make_unique<GatedDeltaNet>(bind, p + "linear_attn.", H, eps, c.deltaNet);
            break;
        case Mixer::mamba2:
            layer.mixer = std::make_unique<Mamba2Mixer>(bind, p + names.mamba + ".", H, eps, c.mamba);
            break;
        case Mixer::mamba1:
            layer.mixer = std::make_unique<Mamba1Mixer>(bind, p + names.mamba + ".", H, eps, c.mamba1);
            break;
        case Mixer::lightning:
            layer.mixer = std::make_unique<LightningAttention>(bind, p + "self_attn.", H, layer.heads,
                                                               layer.headDim, i, c.numLayers);
            break;
        case Mixer::latentAttention:
            layer.mixer = std::make_unique<LatentAttention>(bind, p + "self_attn.", c);
            break;
        case Mixer::none:
            break;
        case Mixer::attention: {
            auto attention = std::make_unique<AttentionMixer>(bind, p, c, spec, attentionScales);
            // The widths are read while attention still owns the mixer; both paths below move it
            // away.
            qMax_ = std::max(qMax_, attention->queryWidth());
            kvMax_ = std::max(kvMax_, attention->keyWidth());
            if (!spec.mambaBeside) {
                layer.mixer = std::move(attention);
                break;
            }
            auto mamba = std::make_unique<Mamba2Mixer>(bind, p + names.mamba + ".", H, eps, c.mamba);
            if (rawMup) {
                // in_proj's [z, x, B, C, dt] parts, each times its multiplier and the input's.
                const Mamba2Config& x = c.mamba;
                const int64_t inner = x.heads * x.headDim, bc = x.groups * x.stateSize;
                std::vector<float> scales;
                // The runs follow the order of in_proj's output and must add up to its width,
                // since Mamba2Mixer reads one factor per channel. With 4 heads of 8, one group and
                // a state size of 16 they are 32 + 32 + 16 + 16 + 4 = 100.
                const int64_t sizes[5] = {inner, inner, bc, bc, x.heads};
                for (int part = 0; part < 5; ++part)
                    scales.insert(scales.end(), size_t(sizes[part]),
                                  float(mup.ssmIn * mup.ssm[size_t(part)]));
                mamba->scaleProjections(std::move(scales));
            }
            // Attention has to be the first of the two: ParallelMixer throws if its first mixer
            // keeps state, and it reports the second's state as the layer's.
            layer.mixer = std::make_unique<ParallelMixer>(std::move(attention), std::move(mamba), H,
                                                          attentionOut, besideOut);
            beside_ = true;
            break;
        }
        }
        if (layer.mixer)
            bytesPerToken_ += layer.mixer->weightBytes();
        if (!spec.feedForward) {
        } else if (spec.experts) {
            layer.experts = std::make_shared<ExpertsBlock>(bind, p + c.expertsLayout.block + ".", c.experts,
                                                           H, c.expertsLayout);
            bytesPerToken_ += layer.experts->bytesPerToken();
        } else {
            layer.feedForward =
                std::make_unique<DenseFeedForward>(bind, p, c, intermediate, feedForwardScales, ones_.data());
            bytesPerToken_ += layer.feedForward->weightBytes();
        }
        layers_.push_back(std::move(layer));
    }
    finalNorm_ = bindNorm(bind, c, prefix.model + names.finalNorm, H);
    if (c.embeddingNorm)
        embeddingNorm_ = bindNorm(bind, c, prefix.model + "embedding_norm", H);

    // bindHead sets tied, so the correction has to follow it. With lmHead 0.5 and embedding 4 a
    // tied head's logits are scaled by 0.125 more; a head of its own leaves logitScale_ as it is.
    bool tied = false;
    head_ = bindHead(bind, prefix, c, embedding_, tied);
    if (mup.present && !rawMup && tied)
        logitScale_ *= float(mup.lmHead / mup.embedding); // the embeddings hold embedding_multiplier
    bytesPerToken_ += head_.weightBytes();
    if (c.normalizedHead) {
        std::vector<float> row(static_cast<size_t>(H));
        headScales_.resize(size_t(c.vocabSize));
        // Each scale is one over the length of the head's row for a vocabulary entry: a row whose
        // only non-zero values are 3 and 4 gives 1 / 5 = 0.2. The floor of 1e-12 keeps a row of
        // zeros from dividing by zero.
        for (int64_t r = 0; r < c.vocabSize; ++r) {
            head_.row(r, row.data());
            double sum = 0;
            for (float v : row)
                sum += double(v) * v;
            headScales_[size_t(r)] = float(1.0 / std::max(std::sqrt(sum), 1e-12));
        }
    }
    // Only AttentionMixer layers have raised these so far. The config's own sizes are the floor,
    // so the shared buffers also have room when other mixers make up the whole decoder.
    qMax_ = std::max(qMax_, c.numHeads * c.headDim);
    kvMax_ = std::max(kvMax_, c.numKVHeads * c.headDim);

    // The sliding layers and the others each rotate over their own head width; within each kind
    // it is one width.
    auto rotaryOf = [&](bool sliding) {
        int64_t width = 0;
        for (const Layer& layer : layers_)
            if (layer.spec.mixer == Mixer::attention && layer.spec.sliding == sliding) {
                if (width && width != layer.headDim)
                    throw ModelFormatError("Layers of one attention kind differ in head width");
                width = layer.headDim;
            }
        // A width set in the config wins over the one found in the layers: localRotaryDim for the
        // sliding kind, then rotaryDim for either kind, then the heads' width. c.headDim is left
        // for a kind that no attention layer has. The check above applies even where the config's
        // width wins.
        if (sliding && c.localRotaryDim)
            return c.localRotaryDim;
        return c.rotaryDim ? c.rotaryDim : width ? width : c.headDim;
    };
    const int64_t rotary = rotaryOf(false), localRotary = rotaryOf(true);
    globalFrequencies_ = c.rope.inverseFrequencies(rotary);
    localFrequencies_ = c.localRope.inverseFrequencies(localRotary);
    // The long tables stay empty for other scalings, which forward passes on as a null pointer.
    if (c.rope.scaling == RopeConfig::Scaling::longrope)
        globalLongFrequencies_ = c.rope.inverseFrequencies(rotary, true);
    if (c.localRope.scaling == RopeConfig::Scaling::longrope)
        localLongFrequencies_ = c.localRope.inverseFrequencies(localRotary, true);
    // Negated frequencies keep each angle's cosine and flip its sine, so the rotation runs the
    // other way. This comes after all the tables are filled, and an empty one is left as it is.
    if (c.reversedRope)
        for (auto* f :
             {&globalFrequencies_, &localFrequencies_, &globalLongFrequencies_, &localLongFrequencies_})
            for (float& v : *f)
                v = -v;
}

std::vector<LayerCache> PlainDecoder::layout() const {
    std::vector<LayerCache> out;
    for (const Layer& layer : layers_) {
        // A layer without a mixer still gets an entry, so that entry i belongs to layer i, the
        // index forward puts in step.layer.
        LayerCache entry;
        if (layer.mixer) {
            entry.keysValues = layer.mixer->keysValues();
            entry.stateFloats = layer.mixer->stateFloats();
        }
        out.push_back(entry);
    }
    return out;
}

int64_t PlainDecoder::pieceBytesPerToken() const {
    const ModelConfig& c = c_;
    // The residual stream and the normed input, and the larger of attention's queries, keys,
    // values and output, with the gated queries where there are any, and the feed-forward's step
    // (already bounded).
    const int64_t qDim = qMax_, kvDim = kvMax_;
    // The leading 4 is the size of a float. The terms mirror the buffers that forward allocates,
    // so a buffer added there needs its term here. With hidden and query widths of 2048, a key
    // width of 512 and no optional buffers, a token takes 4 * (4096 + 4096 + 1024) = 36864 bytes.
    return 4 *
           (2 * c.hiddenSize + 2 * qDim + 2 * kvDim + (c.attentionOutputGate ? 3 * qDim : 0) +
            (c.attentionGateProjection ? qDim : 0) + (c.block == BlockLayout::parallel ? c.hiddenSize : 0) +
            (beside_ ? c.hiddenSize : 0) + (c.names.qkvGrouped ? qDim + 2 * kvDim : 0));
}

bool PlainDecoder::bidirectional() const {
    // A single layer without a mixer, or with one that cannot run both ways, makes the answer
    // false for the whole decoder.
    return std::all_of(layers_.begin(), layers_.end(),
                       [](const Layer& layer) { return layer.mixer && layer.mixer->bidirectional(); });
}

bool PlainDecoder::forward(const DecoderPiece& piece) const {
    const ModelConfig& c = c_;
    const int32_t* tokens = piece.tokens;
    const int64_t n = piece.n, start = piece.start;
    KVCache& cache = *piece.cache;
    ThreadPool* pool = piece.pool;
    // Buffers take the widest layer's sizes; each layer uses its own.
    const int64_t H = c.hiddenSize;
    const int64_t qMax = qMax_, kvMax = kvMax_, iMax = c.intermediateSize;

    // Attention's buffers and the feed-forward's are never live at once, so they share one block.
    // Each part starts on a cache line.
    auto line = [](int64_t count) {
        // Sixteen floats fill 64 bytes: a count of 1 becomes 16, 16 stays and 17 becomes 32.
        return (count + 15) / 16 * 16;
    };
    const int64_t qFloats = line(n * qMax), kvFloats = line(n * kvMax),
                  iFloats = line(DenseFeedForward::longestStep(n, c.gatedMlp) * iMax);
    auto xBuf = floats(n * H), hBuf = floats(n * H),
         shared = floats(std::max(2 * qFloats + 2 * kvFloats, (c.gatedMlp ? 2 : 1) * iFloats));
    float *x = xBuf->as<float>(), *h = hBuf->as<float>();
    AttentionBuffers buffers;
    buffers.q = shared->as<float>();
    buffers.k = buffers.q + qFloats;
    buffers.v = buffers.k + kvFloats;
    buffers.out = buffers.v + kvFloats;
    float *g = shared->as<float>(), *u = g + iFloats;
    // With an output gate, q_proj gives each head's queries followed by its gate.
    // A gate of its own projection takes only the gate's room.
    std::shared_ptr<Buffer> gatedBuf = c.attentionOutputGate       ? floats(3 * n * qMax)
                                       : c.attentionGateProjection ? floats(n * qMax)
                                                                   : nullptr;
    // With the output gate, the first two thirds of the block take the projection's output, twice
    // the query width per token, and the last third takes the gates once they are split off.
    buffers.gatedQueries = c.attentionOutputGate ? gatedBuf->as<float>() : nullptr;
    buffers.outputGate = buffers.gatedQueries ? buffers.gatedQueries + 2 * n * qMax
                         : gatedBuf           ? gatedBuf->as<float>()
                                              : nullptr;
    // A grouped fused projection's output before it is split into queries, keys and values.
    std::shared_ptr<Buffer> fusedBuf = c.names.qkvGrouped ? floats(n * (qMax + 2 * kvMax)) : nullptr;
    buffers.fused = fusedBuf ? fusedBuf->as<float>() : nullptr;
    RecurrentState* recurrent = cache.recurrent();

    embedTokens(embedding_, tokens, n, embeddingScale_, x);
    if (c.embeddingNorm)
        for (int64_t t = 0; t < n; ++t)
            embeddingNorm_.apply(x + t * H, x + t * H, H);

    std::optional<RopeTable> globalTable, localTable;
    auto longFrequencies = [](const std::vector<float>& f) {
        return f.empty() ? nullptr : &f;
    };
    // The first rotating layer of each kind builds the table, and later layers of that kind share
    // it, as the positions are the same for the whole piece. A kind without such a layer leaves
    // its optional empty and the step's pointer null.
    for (const auto& layer : layers_)
        if (layer.spec.mixer != Mixer::attention)
            continue;
        else if (layer.spec.useRope && !layer.spec.sliding && !globalTable)
            globalTable.emplace(globalFrequencies_, start, n, c.rope.positionScale(),
                                longFrequencies(globalLongFrequencies_), c.rope.originalMaxPositions,
                                c.rope.attentionFactor);
        else if (layer.spec.useRope && layer.spec.sliding && !localTable)
            localTable.emplace(localFrequencies_, start, n, c.localRope.positionScale(),
                               longFrequencies(localLongFrequencies_), c.localRope.originalMaxPositions,
                               c.localRope.attentionFactor);
    const int64_t first = piece.allLogits ? 0 : n - 1; // the rows whose logits are wanted
    const float multiplier = float(c.residualMultiplier);
    // Only layer 0 needs its norm here, as each iteration below prepares the input of the layer
    // after it. This reads layers_[0], so the decoder must have at least one layer.
    eachRow(pool, n, H, [&](int64_t t) { layers_[0].inputNorm.apply(x + t * H, h + t * H, H); });
    // A parallel block's feed-forward reads the same normed input as its attention: a copy in
    // inputBuf, or h itself where attention's output goes to inputBuf instead.
    const bool parallel = c.block == BlockLayout::parallel, postNorm = c.block == BlockLayout::postNorm;
    std::shared_ptr<Buffer> inputBuf = parallel ? floats(n * H) : nullptr;
    float* ffIn = parallel ? inputBuf->as<float>() : h;
    std::shared_ptr<Buffer> besideBuf = beside_ ? floats(n * H) : nullptr;
    buffers.beside = besideBuf ? besideBuf->as<float>() : nullptr;
    MixerStep step;
    step.n = n;
    step.start = start;
    step.cache = &cache;
    step.pool = pool;
    step.bidirectional = piece.bidirectional;
    step.globalRope = globalTable ? &*globalTable : nullptr;
    step.localRope = localTable ? &*localTable : nullptr;
    step.buffers = &buffers;
    for (size_t li = 0; li < layers_.size(); ++li) {
        // With recurrent state, leaving midway would strand the layers: those before li have moved
        // on by n positions and the rest have not. So such a decoder stops only before layer 0,
        // unless the piece allows stopping anywhere. Without that state every layer boundary will
        // do.
        if (piece.stop.stop_requested() && (!recurrent || piece.stopAnywhere || li == 0))
            return false;
        const Layer& L = layers_[li];
        step.layer = int64_t(li);
        // A parallel attention layer leaves its normed input in h for the feed-forward block, and
        // its output projection adds to the residual stream block by block as it computes them.
        const bool direct = parallel && L.mixer && L.mixer->takesFinish() && L.spec.feedForward &&
                            !c.sandwichNorms && !c.normedResidual;
        // When the mixer adds to x by itself, its output goes to inputBuf and h survives as the
        // feed-forward's input, which saves the copy below. Sandwich norms and the normed residual
        // rule this out, because they change the mixer's output before it may be added.
        float* ff = direct ? h : ffIn;
        if (parallel && !direct)
            eachRow(pool, n, H,
                    [&](int64_t t) { std::memcpy(ffIn + t * H, h + t * H, size_t(H) * sizeof(float)); });
        if (c.normedResidual) {
            // The block's input norm, scaled, is what its output adds to.
            const float alpha = float(L.spec.mixerAlpha);
            eachRow(pool, n, H, [&](int64_t t) {
                for (int64_t i = t * H; i < (t + 1) * H; ++i)
                    x[i] = alpha * h[i];
            });
        }
        // A mixer with state raises touched before it runs, so the caller can tell that the state
        // may have moved even if a later layer stops or throws.
        if (L.mixer) {
            // The mixers read the normed input and leave their output in its place.
            if (L.mixer->stateFloats() > 0)
                *piece.touched = true;
            if (direct) {
                float* out = inputBuf->as<float>();
                // Rows t0 to t1 and channels r0 to r1 are half-open ranges. With H = 256, row 1
                // and channels 64 to 128 it adds elements 320 to 383. The projection must report
                // each block exactly once, since this is the layer's only residual add for the
                // mixer.
                const ProductFinish addToResidual = [&](int64_t t0, int64_t t1, int64_t r0, int64_t r1) {
                    for (int64_t t = t0; t < t1; ++t)
                        for (int64_t i = t * H + r0; i < t * H + r1; ++i)
                            x[i] += multiplier * out[i];
                };
                L.mixer->forward(h, out, step, &addToResidual);
            } else {
                L.mixer->forward(h, h, step);
            }
        }
        const bool last = li + 1 == layers_.size();
        const Norm& nextNorm = last ? finalNorm_ : layers_[li + 1].inputNorm;
        if (!L.spec.feedForward) {
            // The mixer's residual add goes with the next norm.
            eachRow(pool, n, H, [&](int64_t t) {
                // After the last layer nothing reads the rows before first, so their add and norm
                // are skipped. For five tokens without allLogits first is 4, and only the last row
                // is finished.
                if (!last || t >= first)
                    addNorm(x + t * H, h + t * H, nextNorm, h + t * H, H, multiplier);
            });
            continue;
        }
        // The residual add, and the feed-forward block's input in ff.
        static const Norm kNone;
        // postAttentionNorm has two roles. With sandwich norms or postNorm it norms the mixer's
        // output before the add; otherwise it norms the sum, as the feed-forward's input. kNone
        // has no scale, so with postNorm addNorm copies the sum itself into h.
        const Norm& ffNorm = c.sandwichNorms ? L.preFeedForwardNorm : postNorm ? kNone : L.postAttentionNorm;
        // Without a mixer, ff already holds the input norm.
        if (L.mixer && !direct)
            eachRow(pool, n, H, [&](int64_t t) {
                float* ht = h + t * H;
                if (c.sandwichNorms || postNorm)
                    L.postAttentionNorm.apply(ht, ht, H);
                // The feed-forward's input already waits in ffIn, so h needs no new norm here and
                // the mixer's output is only added.
                if (parallel) {
                    for (int64_t i = 0; i < H; ++i)
                        x[t * H + i] += multiplier * ht[i];
                } else if (c.normedResidual) {
                    // The order matters: addNorm must read the old x before the loop replaces it.
                    // With feedForwardAlpha 2 the residual restarts as twice the normed sum, and
                    // the feed-forward's output is added to that, not to the running sum.
                    const float beta = float(L.spec.mixerBeta), alpha = float(c.feedForwardAlpha);
                    for (int64_t i = 0; i < H; ++i)
                        ht[i] *= beta;
                    addNorm(x + t * H, ht, ffNorm, ht, H, multiplier);
                    for (int64_t i = 0; i < H; ++i)
                        x[t * H + i] = alpha * ht[i];
                } else {
                    addNorm(x + t * H, ht, ffNorm, ht, H, multiplier);
                }
            });

        // Either block writes its output over its input in ff. g and u lie in the same memory as
        // attention's queries, keys and values, which the mixer has finished with by now.
        if (L.experts)
            L.experts->apply(ff, n, ff, pool);
        else
            L.feedForward->apply(ff, n, g, u, pool);
        // The residual add goes with the next norm: the next layer's, or the final one for the
        // rows whose logits are wanted.
        eachRow(pool, n, H, [&](int64_t t) {
            float* ft = ff + t * H;
            if (c.sandwichNorms || postNorm)
                L.postFeedForwardNorm.apply(ft, ft, H);
            if (c.normedResidual && c.feedForwardBeta != 1.0)
                for (int64_t i = 0; i < H; ++i)
                    ft[i] *= float(c.feedForwardBeta);
            // The next norm goes to h whichever buffer ff is. In a parallel block ff may be ffIn,
            // and h is then free, as the mixer's output in it has already been added to x.
            if (!last || t >= first)
                addNorm(x + t * H, ft, nextNorm, h + t * H, H, multiplier);
        });
    }
    // The last iteration left the final norm's output in h from row first on, so logits takes n -
    // first rows: one, or all n with allLogits. A null logits skips the head, while the layers
    // have still moved the cache on.
    if (piece.logits)
        headLogits(head_, h + first * H, n - first, piece.logits, c.vocabSize, logitScale_,
                   headScales_.empty() ? nullptr : headScales_.data(), float(c.finalLogitSoftcap), pool);
    return true;
}

std::unique_ptr<Decoder> makePlainDecoder(WeightBinder& bind, const ModelConfig& config,
                                          const WeightPrefix& prefix) {
    return std::make_unique<PlainDecoder>(bind, config, prefix);
}

} // namespace orvik
