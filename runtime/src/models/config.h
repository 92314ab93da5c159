#pragma once

// What a decoder needs to know from a model folder's config.json, checked and with the
// architecture's defaults filled in.

#include "kernels/quantized.h"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik {

struct QuantSpec {
    // affine: scale and bias per group; mxfp4: e2m1 values with a power-of-two scale per 32.
    enum class Mode { affine, mxfp4 };
    int bits = 4;
    int groupSize = 64;
    Mode mode = Mode::affine;
};

// The "quantization" section: a default and per-module overrides (false = not quantized).
struct QuantizationConfig {
    std::optional<QuantSpec> defaults;
    std::map<std::string, std::optional<QuantSpec>, std::less<>> overrides;
    // How quantized layers take their input; not part of config.json.
    ActivationPrecision activations = ActivationPrecision::Int8;
    // BitNet's ternary matrices (uint8 weights of four 2-bit values, a "weight_scale"), which
    // take their input rounded to 8 bits per token whatever `activations` says; the product is
    // divided by the weight scale, or multiplied with "autobitlinear".
    bool ternary = false;
    bool ternaryScaleDivides = true;

    // The quantization of the module at `path` (a weight name without ".weight"), or none.
    std::optional<QuantSpec> forModule(std::string_view path) const;
};

struct RopeConfig {
    enum class Scaling { none, linear, llama3, longrope, yarn };
    double theta = 10000.0;
    Scaling scaling = Scaling::none;
    double factor = 1.0;
    double lowFreqFactor = 1.0;
    double highFreqFactor = 4.0;
    double originalMaxPositions = 8192.0;
    // YaRN: frequencies between the two rotation counts blend from kept to divided by factor;
    // truncate rounds the blend's ends to whole channels. attentionFactor scales cos and sin.
    double betaFast = 32.0, betaSlow = 1.0;
    bool truncate = true;
    // longrope: per-frequency divisors for positions below originalMaxPositions (short) and from
    // there on (long), and a factor on cos and sin.
    std::vector<double> shortFactors, longFactors;
    double attentionFactor = 1.0;

    // The rotation frequencies of the `dim` rotated channels (dim / 2 of them); `longContext`
    // picks longrope's long factors.
    std::vector<float> inverseFrequencies(int64_t dim, bool longContext = false) const;
    // Linear scaling divides positions instead of frequencies.
    double positionScale() const { return scaling == Scaling::linear ? 1.0 / factor : 1.0; }
};

// reluSquared: max(x, 0)^2; xielu: Apertus' xIELU, with each layer's own scalars
// (mlp.act_fn.{alpha_p, alpha_n, beta, eps}).
enum class Activation { silu, geluTanh, reluSquared, xielu };

// rms: x * w / rms(x); layer: (x - mean) * w / std(x) (+ b with normBias).
enum class NormKind { rms, layer };

// Where a layer's norms sit and how its two blocks meet the residual stream.
// preNorm: x += attn(norm(x)); x += mlp(norm(x)) (with sandwich norms on each block's output);
// parallel: both blocks read one norm of x, x += attn(h) + mlp(h);
// postNorm: no input norms, x += norm(attn(x)); x += norm(mlp(x)).
enum class BlockLayout { preNorm, parallel, postNorm };

// What mixes a layer's tokens before its feed-forward block; none: the layer is its feed-forward
// block alone, on the input norm.
enum class Mixer { attention, shortConv, gatedDeltaNet, latentAttention, mamba2, mamba1, lightning, none };

struct LayerSpec {
    // The layer's own query heads, key and value heads, head width and feed-forward width; 0: the
    // model's. A layer of its own head width takes its own attention scale too (0: the model's).
    int64_t heads = 0, kvHeads = 0, headDim = 0, intermediate = 0;
    double attentionScale = 0;
    bool useRope = true;
    bool sliding = false;     // attends only to the last `slidingWindow` positions
    bool experts = false;     // a mixture-of-experts feed-forward block instead of the dense one
    bool feedForward = true;  // false: the mixer alone, x += mixer(norm(x))
    bool mambaBeside = false; // a Mamba-2 mixer reads the attention's input too; their outputs add
    bool sinks = false;       // a learned logit per head joins each softmax (names.sinks), as attentionSinks
    int64_t valueDim = 0;     // the values' own width per head, at most the head width; 0: the head width
    // With normedResidual: the mixer's block leaves mixerAlpha * its input norm + mixerBeta * its output.
    double mixerAlpha = 1, mixerBeta = 1;
    Mixer mixer = Mixer::attention;
};

// The mixture-of-experts blocks of a model (see models/experts.h).
struct ExpertsConfig {
    // softmax: weights are the softmax over all experts' logits; sigmoid: each expert's own
    // sigmoid, chosen after adding a correction bias; softmaxTopK: the softmax over the chosen;
    // sparseMixer: the best of the rest in turn, weighted by the softmax over the experts within
    // jitterEps of it (relatively) among those not yet chosen (PhiMoE).
    enum class Scoring { softmax, sigmoid, softmaxTopK, sparseMixer };
    int64_t count = 0;               // routed experts
    int64_t perToken = 0;            // chosen per token
    int64_t intermediate = 0;        // hidden width of one expert
    int64_t sharedIntermediate = 0;  // hidden width of the always-on shared expert; 0: none
    bool normalizeTopK = false;      // the chosen weights are scaled to sum to 1
    double normalizeEpsilon = 1e-20; // added to their sum first
    Scoring scoring = Scoring::softmax;
    int64_t groups = 1; // experts fall into groups; tokens choose among the best groups
    int64_t topKGroups = 1;
    double routedScaling = 1.0; // multiplies the routed experts' weights
    // > 0: the experts' SwiGLU clamps gate and up to this limit and computes
    // (up + 1) * gate * sigmoid(swigluAlpha * gate); 0: silu(gate) * up.
    double swigluLimit = 0;
    double swigluAlpha = 1.702;
    double jitterEps = 0.01; // sparseMixer's relative window
    // false: each expert (and the shared one) is down(relu(up x)^2), its matrices fc1 and fc2 (the
    // shared expert's up_proj and down_proj) (Nemotron-H).
    bool gated = true;
    // > 0: the experts work in this width, between fc1_latent_proj and fc2_latent_proj; the router
    // and the shared expert read the block's input.
    int64_t latent = 0;
    // The routed experts' gate activation (silu or geluTanh), when swigluLimit is 0.
    Activation activation = Activation::silu;
};

// Tensor names of a layer (after "layers.N.") and of the final norm, where architectures differ.
struct ModuleNames {
    std::string inputNorm = "input_layernorm", postAttentionNorm = "post_attention_layernorm";
    std::string q = "self_attn.q_proj", k = "self_attn.k_proj", v = "self_attn.v_proj",
                o = "self_attn.o_proj";
    std::string qNorm = "self_attn.q_norm", kNorm = "self_attn.k_norm";
    std::string gate = "mlp.gate_proj", up = "mlp.up_proj", down = "mlp.down_proj";
    std::string finalNorm = "norm";
    // Around the feed-forward block when the config has sandwich norms.
    std::string preFeedForwardNorm = "pre_feedforward_layernorm",
                postFeedForwardNorm = "post_feedforward_layernorm";
    std::string attentionSubNorm = "self_attn.attn_sub_norm", feedForwardSubNorm = "mlp.ffn_sub_norm";
    // Under the weights' prefix: the embeddings and the list of layers; the output head sits
    // beside the prefix's "model." (or at the top for other prefixes).
    std::string embedding = "embed_tokens", layers = "layers", head = "lm_head";
    std::string attentionGate = "self_attn.gate_proj"; // with attentionGateProjection
    std::string sinks = "self_attn.sinks";             // with attentionSinks or a layer's sinks
    std::string mamba = "mixer";                       // a Mamba-2 layer's module
    std::string activation = "mlp.act_fn";             // the xIELU scalars' module
    // Fused forms, stored as one matrix and read as row ranges: [q; k; v] and [gate; up].
    std::string qkv, gateUp;
    // qkv holds each key-value head's group in turn: its queries, its key, its value.
    bool qkvGrouped = false;
};

// Tensor names of one block, relative to its prefix (e.g. "model.layers.3.mlp.").
struct ExpertsLayout {
    std::string block = "mlp"; // the block's own prefix after "layers.N."
    std::string router = "gate";
    bool routerBias = false;
    std::string correctionBias; // e.g. "gate.e_score_correction_bias"; empty: none
    std::string stacked = "switch_mlp";
    bool expertBiases = false;
    std::string shared;     // e.g. "shared_experts", holding gate_proj, up_proj, down_proj; empty: none
    std::string sharedGate; // e.g. "shared_expert_gate": scales the shared expert by sigmoid(gate . x)
    // A shared expert beside the block in the layer (e.g. "shared_mlp"), its gate and up fused as
    // input_linear [gate; up] and its down as output_linear; empty: none.
    std::string sharedFused;
    // A learned factor per expert on its routing weight (e.g. "router.per_expert_scale"); empty: none.
    std::string expertScale;
};

// The recurrent mixers' settings.
struct ShortConvConfig {
    int64_t kernel = 3; // positions the convolution spans, the current one included
    bool bias = false;
};

struct DeltaNetConfig {
    int64_t keyHeads = 0, valueHeads = 0, keyHeadDim = 0, valueHeadDim = 0;
    int64_t convKernel = 4;
    // qwen3_next fuses [q k v z] and [b a] per key head; qwen3_5 keeps four projections.
    bool fusedInput = false;
};

// Mamba-2's selective scan (see models/mamba2.h).
struct Mamba2Config {
    int64_t heads = 0, headDim = 0, stateSize = 0;
    int64_t groups = 1; // B and C are shared by heads in this many groups
    int64_t convKernel = 4;
    bool convBias = true, bias = false; // the convolution's; in_proj's and out_proj's
    int64_t normGroups = 1;             // the gated norm spans heads * headDim / normGroups channels
    bool gatedNorm = true;              // false: the output is only gated, with no norm
    bool normBeforeGate = false;        // the norm goes before the gate rather than after it
    double dtMin = 0, dtMax = 0; // softplus(dt + dt_bias) clamped to [dtMin, dtMax]; dtMax 0: no upper limit
};

// Mamba's (first version's) selective scan, Jamba's form (see models/mamba1.h).
struct Mamba1Config {
    int64_t inner = 0, stateSize = 16, dtRank = 0, convKernel = 4;
    bool convBias = true, bias = false; // the convolution's; in_proj's and out_proj's
};

// Multi-head latent attention (deepseek_v3, glm4_moe_lite): each position keeps one compressed
// latent and one rotated key part shared by all heads; the heads' keys and values are
// projections of the latent.
struct LatentAttentionConfig {
    int64_t queryRank = 0; // q_a_proj's width; 0: queries straight from q_proj
    int64_t latentRank = 0;
    int64_t nopeDim = 0, ropeDim = 0, valueDim = 0; // per head
    double queryNormEps = 1e-6, latentNormEps = 1e-6;
    bool bias = false; // q_a_proj, kv_a_proj_with_mqa and o_proj
};

// Gemma 3n's decoder (see models/altup.h): `inputs` > 0 streams of the residual, of which the
// layers compute on one and predict and correct the others; per-layer inputs of
// `perLayerHidden` channels from their own embeddings; a Laurel branch of rank `laurelRank`;
// the last `kvSharedLayers` layers reading the keys and values of the last earlier layer of
// their kind; gate activations of layer i cut below their mean plus icdf(sparsity[i]) standard
// deviations.
struct AltUpConfig {
    int64_t inputs = 0;
    int64_t activeIndex = 0;
    bool correctScale = true;
    double coefficientClip = 0; // > 0: the correction coefficients are clamped to it
    int64_t laurelRank = 0;
    int64_t perLayerHidden = 0, perLayerVocab = 0;
    int64_t kvSharedLayers = 0;
    std::vector<double> sparsity; // per layer, 0: dense
};

// Falcon-H1's µP multipliers, in transformers' meaning (see architectures/falcon_h1.cpp). MLX's
// conversion stores conv1d as [C][K][1] and folds them into the weights, all but `key` and
// v_proj's share of `attentionIn`; a folder in transformers' own layout ([C][1][K]) keeps them
// apart, and the transformer applies them all.
struct MupMultipliers {
    bool present = false;
    double embedding = 1, lmHead = 1, attentionIn = 1, key = 1, attentionOut = 1;
    double ssmIn = 1, ssmOut = 1, gate = 1, down = 1;
    std::array<double, 5> ssm{1, 1, 1, 1, 1}; // in_proj's z, x, B, C and dt
};

// Gemma 4's decoder (see models/gemma4.h), when `enabled`: the layers' own head widths and key
// and value heads are in `layers`; full layers with `valuesAreKeys` take their keys' projection
// as values too; the last `kvSharedLayers` layers read the keys and values of the last earlier
// layer of their kind; per-layer inputs of `perLayerHidden` channels (0: none) from their own
// embeddings of `perLayerVocab` rows, which tokens past it read at `padToken`; the multimodal
// folders' `placeholders` (image, video and audio tokens) are embedded as `padToken`. Rotary turns each
// head's pairs (i, i + width / 2), the first `fraction` * width / 2 of them by theta^(-2i / width)
// / factor per position, the others not at all.
struct Gemma4Config {
    bool enabled = false;
    bool valuesAreKeys = false;
    int64_t kvSharedLayers = 0;
    int64_t perLayerHidden = 0, perLayerVocab = 0, padToken = 0;
    std::vector<int64_t> placeholders;
    double globalFraction = 1.0, localFraction = 1.0; // of full and sliding layers
    double globalFactor = 1.0, localFactor = 1.0;
};

// Masked block diffusion, when `enabled`: a reply grows a block of `blockLength` tokens at a time.
// A block starts with the causal next token, the rest `maskToken`; each of at most `steps` steps
// runs it bidirectionally over the cache and fixes every masked position whose most likely token
// has at least `threshold` probability, and the most confident one always. The finished block
// then goes into the cache causally, which gives the next block's first token.
struct BlockDiffusionConfig {
    bool enabled = false;
    int32_t maskToken = 0;
    int64_t blockLength = 32;
    int64_t steps = 32;
    double threshold = 0.9;
};

struct ModelConfig {
    std::string modelType;
    int64_t vocabSize = 0;
    int64_t hiddenSize = 0;
    int64_t intermediateSize = 0;
    int64_t numLayers = 0;
    int64_t numHeads = 0;
    int64_t numKVHeads = 0;
    int64_t headDim = 0;
    int64_t maxPositionEmbeddings = 0;
    double rmsNormEps = 1e-5; // every norm's epsilon, the layer norms' too
    bool tieWordEmbeddings = false;
    bool qkvBias = false;
    bool outputBias = false;
    bool mlpBias = false;
    bool qkNorm = false;
    bool plusOneNorm = false;   // norms scale by (1 + w)
    bool normWeights = true;    // false: RMS norms without a learned scale, none stored
    bool embeddingNorm = false; // the embeddings are normed before the first layer
    NormKind norm = NormKind::rms;
    bool normBias = false; // layer norms add a ".bias" vector
    BlockLayout block = BlockLayout::preNorm;
    bool gatedMlp = true;             // false: down(act(up x)), names.up and names.down the two matrices
    bool headBias = false;            // lm_head adds a bias
    double embeddingMultiplier = 1.0; // on the embeddings (Gemma: sqrt(hidden))
    double residualMultiplier = 1.0;  // on each block's output before the residual add
    double logitMultiplier = 1.0;     // on the logits
    double attentionSoftcap = 0;      // > 0: scores become cap * tanh(scores / cap)
    double finalLogitSoftcap = 0;     // > 0: the same on the logits
    bool qkNormAcrossHeads = false;   // q_norm and k_norm span all heads' channels at once
    bool interleavedRope = false;     // rotary pairs channels (2i, 2i + 1) instead of (i, i + half)
    bool reversedRope = false;        // rotary turns each pair by minus the angle
    // Rotary whose first half takes channel 2i + 1 as the partner of channel i and whose second
    // half takes channel 2i as the partner of channel half + i (Lille's own rotation).
    bool pairedHalvesRope = false;
    bool subNorms = false;        // RMS norms on attention's output before o_proj and on the gated product
    bool qkNormAfterRope = false; // q_norm and k_norm apply to the rotated queries and keys
    bool sandwichNorms = false;   // norms after attention and around the feed-forward block
    bool attentionSinks = false;  // a learned logit per head joins each softmax ("self_attn.sinks")
    double qkvClip = 0;           // > 0: queries, keys and values are clamped to [-clip, clip]
    // Keys and values go through a causal convolution over two positions, one pair of taps per
    // key-value head (self_attn.conv_k, conv_v; tap 0 on the position before), before the rotation.
    bool keyValueConv = false;
    bool normalizedHead = false; // each row of the output head is divided by its length
    // The residual stream is the normed one: each block leaves alpha * its input norm + beta * its
    // output (MiniMax); the mixer's factors are the layer's, the feed-forward block's these.
    bool normedResidual = false;
    double feedForwardAlpha = 1, feedForwardBeta = 1;
    Activation activation = Activation::silu;
    double attentionScale = 0; // multiplies q.k
    int64_t slidingWindow = 0;
    RopeConfig rope;            // global layers
    RopeConfig localRope;       // sliding layers
    int64_t rotaryDim = 0;      // leading channels of each head that rotate; 0: all of them
    int64_t localRotaryDim = 0; // the sliding layers' own; 0: as rotaryDim
    double valueScale = 1.0;    // multiplies the values (MiMo-V2-Flash)
    // > 0: queries at position p are scaled by 1 + beta * log(1 + floor(p / period)) (Llama 4's
    // long-context attention scaling).
    double queryPositionBeta = 0, queryPositionPeriod = 0;
    bool attentionOutputGate = false;     // q_proj also gives a per-channel sigmoid gate on the output
    bool attentionGateProjection = false; // the same gate from a projection of its own (names.attentionGate)
    ModuleNames names;
    ShortConvConfig shortConv;
    DeltaNetConfig deltaNet;
    Mamba2Config mamba;
    Mamba1Config mamba1;
    LatentAttentionConfig latent;
    AltUpConfig altUp;
    MupMultipliers mup;
    Gemma4Config gemma4;
    BlockDiffusionConfig diffusion;
    std::vector<LayerSpec> layers;
    ExpertsConfig experts;
    ExpertsLayout expertsLayout;
    std::vector<int32_t> eosTokenIds;
    QuantizationConfig quantization;
    // Where the decoder's weights live, e.g. "model." or "language_model.model.".
    std::vector<std::string> weightPrefixes;
};

// Parses config.json text for the given architecture. Throws ModelError with a text naming
// config.json and the offending field.
ModelConfig parseModelConfig(std::string_view modelType, std::string_view json);

// The "eos_token_id" of a JSON document (an int or a list); empty when absent.
std::vector<int32_t> parseEosTokenIds(std::string_view json, std::string_view file);

// The "model_type" of config.json text; empty when absent. Throws on invalid JSON.
std::string readModelType(std::string_view json);

// config.json's "max_position_embeddings" as the loader reads it: the text model's under
// "text_config" first, then the top level's; 0 when neither names one. Throws ModelError when the
// value is not a whole number in range.
int64_t readMaxPositionEmbeddings(std::string_view json);

} // namespace orvik
