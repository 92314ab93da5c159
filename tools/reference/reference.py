#!/usr/bin/python3
"""An independent numpy forward pass over a model folder in the MLX layout.

Reads config.json and the safetensors weights, dequantizes them, runs the decoder in float64
over a fixed prompt and writes the logits of every prompt position and 32 greedy tokens as JSON.

    reference.py MODEL_FOLDER OUTPUT.json
    reference.py MODEL_FOLDER OUTPUT.json --long N
    reference.py MODEL_FOLDER OUTPUT.json --blocks N

With --long, the prompt is N tokens (long_prompt) and only the logits of every 64th position and
the last are written, without greedy tokens: long prompts show what rounds in the attention.
With --blocks, N greedy tokens of the model's masked block-diffusion generation (block_diffusion).
"""
import json
import math
import statistics
import os
import struct
import sys

import numpy as np

PROMPT = [301, 72, 101, 108, 108, 111, 32, 119]
GREEDY_STEPS = 32


def read_safetensors(path):
    with open(path, "rb") as f:
        data = f.read()
    (length,) = struct.unpack("<Q", data[:8])
    header = json.loads(data[8:8 + length])
    base = 8 + length
    tensors = {}
    for name, info in header.items():
        if name == "__metadata__":
            continue
        begin, end = info["data_offsets"]
        raw = data[base + begin:base + end]
        dtype = info["dtype"]
        if dtype == "U32":
            array = np.frombuffer(raw, "<u4")
        elif dtype == "U8":
            array = np.frombuffer(raw, np.uint8)
        elif dtype == "F32":
            array = np.frombuffer(raw, "<f4").astype(np.float64)
        elif dtype == "F16":
            array = np.frombuffer(raw, "<f2").astype(np.float64)
        elif dtype == "BF16":
            array = (np.frombuffer(raw, "<u2").astype(np.uint32) << 16).view(np.float32).astype(np.float64)
        else:
            raise ValueError(f"{name}: dtype {dtype}")
        tensors[name] = array.reshape(info["shape"])
    return tensors


def read_weights(folder):
    index = os.path.join(folder, "model.safetensors.index.json")
    if os.path.exists(index):
        with open(index) as f:
            files = sorted(set(json.load(f)["weight_map"].values()))
    else:
        files = sorted(n for n in os.listdir(folder) if n.endswith(".safetensors"))
    tensors = {}
    for name in files:
        tensors.update(read_safetensors(os.path.join(folder, name)))
    return tensors


def unpack(words, bits):
    """Values of `bits` bits packed little-endian, as one bit stream per row."""
    rows = words.shape[0]
    stream = np.unpackbits(words.astype("<u4").view(np.uint8).reshape(rows, -1), axis=1, bitorder="little")
    cols = stream.shape[1] // bits
    stream = stream.reshape(rows, cols, bits).astype(np.int64)
    return (stream << np.arange(bits)).sum(axis=2)


def quant_spec(config, module):
    q = config.get("quantization") or config.get("quantization_config")
    if q is None:
        return None
    spec = q.get(module, q)
    if spec is False:
        return None
    return (spec["bits"], spec["group_size"], spec.get("mode", "affine"))


E2M1 = np.array([0, 0.5, 1, 1.5, 2, 3, 4, 6, -0.0, -0.5, -1, -1.5, -2, -3, -4, -6])


def ternary_matrix(weights, config, module):
    """BitNet's packed ternary weights: byte (p, c) holds row k * P + p in bits 2k, 2k + 1, plus
    one; the scale divides ("bitlinear") or multiplies ("autobitlinear")."""
    packed = weights[module + ".weight"].astype(np.int64)
    rows = np.concatenate([((packed >> (2 * k)) & 3) - 1 for k in range(4)]).astype(np.float64)
    scale = float(weights[module + ".weight_scale"].reshape(-1)[0])
    divides = config["quantization_config"].get("linear_class", "bitlinear") == "bitlinear"
    return rows / scale if divides else rows * scale


def act_quant(x):
    """The input of a ternary product: rounded to 8 bits per token (halves to even)."""
    scale = 127 / np.maximum(np.abs(x).max(axis=-1, keepdims=True), 1e-5)
    return np.clip(np.round(x * scale), -128, 127) / scale


def matrix(weights, config, module):
    """The float matrix of a module: [rows, cols], or [experts, rows, cols] when stacked."""
    if module + ".weight_scale" in weights:
        return ternary_matrix(weights, config, module)
    if module + ".scales" not in weights:
        return weights[module + ".weight"]
    bits, group, mode = quant_spec(config, module)
    words = weights[module + ".weight"]
    q = unpack(words.reshape(-1, words.shape[-1]), bits)
    q = q.reshape(words.shape[:-1] + (q.shape[-1],))
    if mode == "mxfp4":
        scales = np.repeat(2.0 ** (weights[module + ".scales"].astype(np.float64) - 127), group, axis=-1)
        return E2M1[q] * scales
    q = q.astype(np.float64)
    scales = np.repeat(weights[module + ".scales"], group, axis=-1)
    biases = np.repeat(weights[module + ".biases"], group, axis=-1)
    return scales * q + biases


def route_grouped(logits, bias, c, softmax=False):
    """Sigmoid (or softmax) scores; choices by score plus bias among the best groups (each ranked
    by the sum of its two best), weights the plain scores, normalised and scaled."""
    k = c["num_experts_per_tok"]
    groups, open_groups = c.get("n_group", 1), c.get("topk_group", 1)
    if softmax:
        scores = np.exp(logits - logits.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
    else:
        scores = 1 / (1 + np.exp(-logits))
    keys = scores + bias
    chosen = []
    for row in keys:
        size = len(row) // groups
        grouped = row.reshape(groups, size)
        group_keys = np.sort(grouped, axis=-1)[:, ::-1][:, :2].sum(axis=-1)
        best = np.argsort(-group_keys, kind="stable")[:open_groups]
        masked = np.full_like(row, -np.inf)
        for g in best:
            masked[g * size:(g + 1) * size] = row[g * size:(g + 1) * size]
        chosen.append(np.argsort(-masked, kind="stable")[:k])
    chosen = np.array(chosen)
    weights = np.take_along_axis(scores, chosen, axis=-1)
    if c.get("norm_topk_prob", True):
        weights = weights / (weights.sum(axis=-1, keepdims=True) + 1e-20)
    return chosen, weights * c.get("routed_scaling_factor", 1.0)


def route_sparse_mixer(logits, c):
    """PhiMoE's two choices: each the best logit left (the lower index on a tie), weighted by its
    share of the softmax over the logits left within 2 * jitter of it, relative to the larger of
    the two magnitudes."""
    window = 2 * c.get("router_jitter_noise", 0.01)
    chosen, weights = [], []
    for row in logits:
        left = row.copy()
        picks, shares = [], []
        for _ in range(c["num_experts_per_tok"]):
            best = int(np.argmax(left))
            top = left[best]
            factor = np.maximum(np.abs(row), top)
            with np.errstate(invalid="ignore", divide="ignore"):
                outside = (top - row) / factor > window
            gates = np.where(outside, -np.inf, left)
            p = np.exp(gates - top)
            picks.append(best)
            shares.append(p[best] / p.sum())
            left[best] = -np.inf
        chosen.append(picks)
        weights.append(shares)
    return np.array(chosen), np.array(weights)


def route_biased_sigmoid(logits, bias, c):
    """Sigmoid scores, chosen by score plus bias; weights the plain scores, normalised (with 1e-6
    beside their sum) and scaled."""
    k = c["num_experts_per_tok"]
    scores = 1 / (1 + np.exp(-logits))
    chosen = np.argsort(-(scores + bias), axis=-1, kind="stable")[:, :k]
    weights = np.take_along_axis(scores, chosen, axis=-1)
    if c.get("norm_topk_prob", True):
        weights = weights / (weights.sum(axis=-1, keepdims=True) + 1e-6)
    return chosen, weights * c.get("routed_scaling_factor", 1.0)


# The gap between the last chosen and the first passed-over router logit, per routed token: a
# long prompt's logits are only comparable where no choice is closer than the arithmetic's noise.
ROUTER_GAPS = []


def route(logits, c, softmax_of_chosen=False, normalize=None):
    """The chosen experts of each token and their weights; ties go to the lower index."""
    k = c["num_experts_per_tok"]
    ranked = np.sort(logits, axis=-1)[:, ::-1]
    ROUTER_GAPS.extend((ranked[:, k - 1] - ranked[:, k]).tolist())
    if softmax_of_chosen:
        chosen = np.argsort(-logits, axis=-1, kind="stable")[:, :k]
        top = np.take_along_axis(logits, chosen, axis=-1)
        weights = np.exp(top - top.max(axis=-1, keepdims=True))
        return chosen, weights / weights.sum(axis=-1, keepdims=True)
    probs = np.exp(logits - logits.max(axis=-1, keepdims=True))
    probs /= probs.sum(axis=-1, keepdims=True)
    chosen = np.argsort(-probs, axis=-1, kind="stable")[:, :k]
    weights = np.take_along_axis(probs, chosen, axis=-1)
    if c.get("norm_topk_prob", False) if normalize is None else normalize:
        weights /= weights.sum(axis=-1, keepdims=True)
    return chosen, weights


def moe_layers(c, t):
    """Which layers route through experts."""
    if t in ("gpt_oss", "mixtral", "phimoe", "olmoe"):
        return set(range(c["num_hidden_layers"]))
    if t == "lfm2_moe":
        return set(range(c.get("num_dense_layers", 2), c["num_hidden_layers"]))
    if t == "afmoe":
        return set(range(c.get("num_dense_layers", 1), c["num_hidden_layers"]))
    if t == "bailing_moe":
        if c.get("num_experts") is None:
            return set()
        return set(range(c.get("first_k_dense_replace", 0), c["num_hidden_layers"]))
    if t in GROUPED:
        if c.get("n_routed_experts") is None:
            return set()
        first, freq = c.get("first_k_dense_replace", 0), c.get("moe_layer_freq", 1)
        return {i for i in range(c["num_hidden_layers"]) if i >= first and i % freq == 0}
    if t in ("qwen3_5_moe", "qwen3_5_moe_text"):
        return set(range(c["num_hidden_layers"]))
    if t not in ("qwen3_moe", "qwen3_next") or not c.get("num_experts"):
        return set()
    step = c.get("decoder_sparse_step", 1)
    dense = set(c.get("mlp_only_layers", []))
    return {i for i in range(c["num_hidden_layers"]) if (i + 1) % step == 0 and i not in dense}


def inverse_frequencies(theta, dim, scaling, factors=None):
    freqs = 1.0 / theta ** (np.arange(0, dim, 2, dtype=np.float64) / dim)
    if factors is not None:
        freqs = freqs / np.array(factors, dtype=np.float64)
    if scaling and scaling.get("rope_type", scaling.get("type")) == "yarn":
        factor = scaling["factor"]
        old = scaling.get("original_max_position_embeddings", 4096)
        channel = lambda rotations: dim * math.log(old / (rotations * 2 * math.pi)) / (2 * math.log(theta))
        low, high = channel(scaling.get("beta_fast", 32)), channel(scaling.get("beta_slow", 1))
        if scaling.get("truncate", True):
            low, high = math.floor(low), math.ceil(high)
        low, high = max(low, 0), min(high, dim - 1)
        if low == high:
            high += 0.001
        kept = 1 - np.clip((np.arange(dim // 2) - low) / (high - low), 0, 1)
        freqs = freqs / factor * (1 - kept) + freqs * kept
    if scaling and scaling.get("rope_type", scaling.get("type")) == "llama3":
        factor = scaling["factor"]
        low = scaling.get("low_freq_factor", 1.0)
        high = scaling.get("high_freq_factor", 4.0)
        old = scaling.get("original_max_position_embeddings", 8192)
        out = []
        for f in freqs:
            wavelen = 2 * math.pi / f
            if wavelen < old / high:
                out.append(f)
            elif wavelen > old / low:
                out.append(f / factor)
            else:
                smooth = (old / wavelen - low) / (high - low)
                out.append((1 - smooth) * f / factor + smooth * f)
        freqs = np.array(out)
    # The runtime keeps frequencies in float32.
    return freqs.astype(np.float32).astype(np.float64)


HYBRID_QWEN = ("qwen3_next", "qwen3_5", "qwen3_5_text", "qwen3_5_moe", "qwen3_5_moe_text")
LATENT = ("deepseek_v3", "glm4_moe_lite")
# Sigmoid routers with a correction bias over groups, and shared experts.
GROUPED = LATENT + ("glm4_moe",)
# Mixtral's layout: the experts under block_sparse_moe.
SPARSE_BLOCK = ("mixtral", "phimoe")


class Model:
    def __init__(self, folder):
        with open(os.path.join(folder, "config.json")) as f:
            self.root = json.load(f)
        c = self.root.get("text_config", self.root)
        t = self.root["model_type"]
        self.type = t
        self.gemma = t in ("gemma3", "gemma3_text")
        # Gemma's norms scale by (1 + w) and its embeddings by sqrt(hidden); Gemma 2 and 3 norm
        # each block's output too.
        self.plus_one = self.gemma or t in ("gemma", "gemma2")
        self.sandwich = self.gemma or t in ("gemma2", "afmoe", "glm4")
        # Mean-subtracted layer norms (with biases for phi and starcoder2); blocks side by side
        # (phi, cohere) or normed after (olmo); feed-forward blocks without a gate.
        self.layer_norm = t in ("phi", "starcoder2", "cohere", "phimoe")
        self.norm_bias = t in ("phi", "starcoder2", "phimoe")
        self.parallel = t in ("phi", "cohere")
        self.post_norm = t in ("olmo2", "olmo3", "exaone4")
        self.gated = t not in ("phi", "starcoder2", "nanochat", "apertus")
        # Apertus: xIELU between up_proj and down_proj, with each layer's own scalars.
        self.apertus = t == "apertus"
        # Baichuan-M1: its sliding layers' own head counts (head_dim = hidden / heads in each), a
        # two-position convolution over keys and values, and rows of the head normalised.
        self.baichuan = t == "baichuan_m1"
        # nanochat: norms without weights (the embeddings normed too), queries and keys normed after
        # a rotation by minus the angle, relu(x)^2, names of its own.
        self.nanochat = t == "nanochat"
        # Lille: GPT-style config keys, norms inside its attention and feed-forward modules, a fused
        # qkv_proj and its own rotation (see rope).
        self.lille = t == "lille-130m"
        # BitNet: ternary layers whose input is rounded to 8 bits, with RMS norms on attention's
        # output and on the gated product.
        self.bitnet = t == "bitnet"
        # OpenELM: each layer its own head counts and feed-forward width; config keys of its own.
        self.openelm = t == "openelm"
        if self.openelm:
            c = dict(c, hidden_size=c["model_dim"], num_hidden_layers=c["num_transformer_layers"],
                     num_attention_heads=max(c["num_query_heads"]), num_key_value_heads=max(c["num_kv_heads"]),
                     rms_norm_eps=1e-6, rope_theta=c.get("rope_freq_constant", 10000))
        if self.lille:
            c = dict(c, hidden_size=c["n_embd"], num_attention_heads=c["n_head"],
                     num_key_value_heads=c.get("n_kv_heads", c["n_head"]), num_hidden_layers=c["n_layer"],
                     rms_norm_eps=c.get("layer_norm_eps", 1e-5))
        self.lfm2 = t in ("lfm2", "lfm2_moe")
        self.qwen_hybrid = t in HYBRID_QWEN
        self.internlm2 = t == "internlm2"
        w = read_weights(folder)
        embed_name = ("wte" if self.nanochat else "tok_embeddings" if self.lille or self.internlm2
                      else "token_embeddings" if self.openelm else "word_embeddings" if t == "bailing_moe"
                      else "embed_tokens")
        prefix = next(p for p in ("language_model.model.", "model.language_model.", "model.", "transformer.", "encoder.")
                      if p + embed_name + ".weight" in w)
        self.h = c["hidden_size"]
        self.heads = c["num_attention_heads"]
        self.kv = c.get("num_key_value_heads", self.heads)
        self.hd = self.h // self.heads if t == "bailing_moe" else c.get("head_dim", self.h // self.heads)
        self.layers_n = c["num_hidden_layers"]
        self.eps = c.get("norm_eps" if self.lfm2 else "rms_norm_eps",
                         1e-6 if self.plus_one or self.qwen_hybrid or t in ("granite", "internlm2", "minicpm") else 1e-5)
        if t in ("phi", "cohere"):
            self.eps = c.get("layer_norm_eps", 1e-5)
        if t == "starcoder2":
            self.eps = c.get("norm_epsilon", 1e-5)
        if self.nanochat:
            self.eps = c.get("rms_norm_eps", 1e-6)
        self.qk_norm = (t in ("qwen3", "qwen3_moe", "olmoe", "afmoe", "apertus") or self.gemma or self.lfm2 or self.qwen_hybrid
                        or self.post_norm or self.nanochat
                        or (self.openelm and c.get("normalize_qk_projections", True))
                        or (t in ("glm4_moe", "bailing_moe") and c.get("use_qk_norm", False)))
        # OLMo 2 and 3 and OLMoE norm all heads' queries (and keys) at once.
        self.qk_norm_across = (self.post_norm and t != "exaone4") or t == "olmoe"
        self.clip_qkv = c.get("clip_qkv") if t == "olmoe" else None
        self.c = c
        sparse = moe_layers(c, t)
        self.gpt_oss = t == "gpt_oss"
        bias = (t in ("qwen2", "acereason", "mimo", "gpt_oss", "phi") or (t == "starcoder2" and c.get("use_bias", True))
                or (t in ("phimoe", "glm4_moe", "mixtral", "olmoe") and c.get("attention_bias", False)))
        out_bias = (t in ("gpt_oss", "phi") or (t == "starcoder2" and c.get("use_bias", True))
                    or (t in ("phimoe", "mixtral", "olmoe") and c.get("attention_bias", False)))
        if self.internlm2:
            bias = out_bias = c.get("bias", True)
        if t == "glm4":
            bias, out_bias = c.get("attention_bias", True), False
        if t == "ernie4_5":
            bias = out_bias = c.get("use_bias", False)
        get = lambda m: matrix(w, self.root, m)
        self.embed = get(prefix + embed_name)
        # Weightless norms scale by one.
        norm_weight = (lambda name, size: np.ones(size)) if self.nanochat else (lambda name, size: w[name] + plus)
        plus = 1.0 if self.plus_one else 0.0
        self.mixers = self.layer_mixers(c)
        q_dim, kv_dim = self.heads * self.hd, self.kv * self.hd
        self.layers = []
        for i in range(self.layers_n):
            p = f"{prefix}{'h' if self.nanochat else 'layers'}.{i}."
            mixer = self.mixers[i]
            L = {"mixer": mixer}
            if self.openelm:
                L["heads"], L["kv"] = c["num_query_heads"][i], c["num_kv_heads"][i]
            q_dim, kv_dim = L.get("heads", self.heads) * self.hd, L.get("kv", self.kv) * self.hd
            if self.baichuan:
                self.load_baichuan_attention(L, w, get, p + "self_attn.", c, i)
            elif mixer == "latent":
                self.load_latent(L, w, get, p + "self_attn.", c)
            elif mixer == "attention":
                if self.nanochat:
                    L.update({k: get(p + f"attn.c_{k}") for k in ("q", "k", "v")})
                elif t == "phi3" or self.lille or self.openelm:
                    qkv = get(p + ("attention.qkv_proj" if self.lille else "attn.qkv_proj" if self.openelm
                                   else "self_attn.qkv_proj"))
                    L["q"], L["k"], L["v"] = qkv[:q_dim], qkv[q_dim:q_dim + kv_dim], qkv[q_dim + kv_dim:]
                elif t == "bailing_moe":
                    self.load_bailing_attention(L, w, get, p + "attention.", q_dim, kv_dim)
                elif self.internlm2:
                    # Rows per key-value head: its group of query heads, its key head, its value head.
                    group = self.heads // self.kv
                    wqkv = get(p + "attention.wqkv").reshape(self.kv, group + 2, self.hd, -1)
                    L["q"] = wqkv[:, :group].reshape(q_dim, -1)
                    L["k"], L["v"] = wqkv[:, group].reshape(kv_dim, -1), wqkv[:, group + 1].reshape(kv_dim, -1)
                    if bias:
                        b = w[p + "attention.wqkv.bias"].reshape(self.kv, group + 2, self.hd)
                        L["qb"], L["kb"], L["vb"] = b[:, :group].reshape(-1), b[:, group].reshape(-1), b[:, group + 1].reshape(-1)
                    L["o"] = get(p + "attention.wo")
                    L["ob"] = w[p + "attention.wo.bias"] if bias else 0
                else:
                    L.update({k: get(p + f"self_attn.{k}_proj") for k in ("q", "k", "v")})
                if t != "bailing_moe" and not self.internlm2:
                    L["o"] = get(p + ("self_attn.out_proj" if self.lfm2 else "self_attn.dense" if t == "phi"
                                      else "attn.c_proj" if self.nanochat else "attention.out_proj" if self.lille
                                      else "attn.out_proj" if self.openelm else "self_attn.o_proj"))
                    for k in ("q", "k", "v"):
                        L[k + "b"] = w[p + f"self_attn.{k}_proj.bias"] if bias else None
                    L["ob"] = w[p + ("self_attn.dense" if t == "phi" else "self_attn.o_proj") + ".bias"] if out_bias else 0
                elif self.internlm2 and not bias:
                    L["qb"] = L["kb"] = L["vb"] = None
                L["sinks"] = w[p + "self_attn.sinks"] if self.gpt_oss else None
                if self.bitnet:
                    L["attn_sub_norm"] = w[p + "self_attn.attn_sub_norm.weight"]
                    L["ffn_sub_norm"] = w[p + "mlp.ffn_sub_norm.weight"]
                if t == "afmoe":
                    L["attn_gate"] = get(p + "self_attn.gate_proj")
                if self.qk_norm and t != "bailing_moe":
                    qn, kn = ("q_layernorm", "k_layernorm") if self.lfm2 else ("q_norm", "k_norm")
                    where = "attn" if self.openelm else "self_attn"
                    L["q_norm"] = norm_weight(p + f"{where}.{qn}.weight", self.hd)
                    L["k_norm"] = norm_weight(p + f"{where}.{kn}.weight", self.hd)
            elif mixer == "conv":
                L["in_proj"] = get(p + "conv.in_proj")
                L["out_proj"] = get(p + "conv.out_proj")
                L["conv"] = w[p + "conv.conv.weight"].reshape(self.h, -1)
            else:
                self.load_delta_net(L, w, get, p + "linear_attn.", c)
            if i in sparse:
                router, stacked = ("mlp.router", "mlp.experts") if self.gpt_oss else ("mlp.gate", "mlp.switch_mlp")
                if t in SPARSE_BLOCK:
                    router, stacked = "block_sparse_moe.gate", "block_sparse_moe.switch_mlp"
                if t == "bailing_moe":
                    router = "mlp.gate.gate_proj"
                    L["correction"] = (w[p + "mlp.gate.expert_bias"] if c.get("moe_router_enable_expert_bias")
                                       else np.zeros(c["num_experts"]))
                    if c.get("num_shared_experts"):
                        L["shared"] = [get(p + f"mlp.shared_experts.{m}_proj") for m in ("gate", "up", "down")]
                if t == "afmoe":
                    router, stacked = "mlp.router.gate", "mlp.experts"
                    L["correction"] = w[p + "mlp.expert_bias"]
                    if c.get("num_shared_experts", 2):
                        L["shared"] = [get(p + f"mlp.shared_experts.{m}_proj") for m in ("gate", "up", "down")]
                if t == "lfm2_moe":
                    router, stacked = "feed_forward.gate", "feed_forward.switch_mlp"
                    L["expert_bias"] = w[p + "feed_forward.expert_bias"] if c.get("use_expert_bias", True) else 0
                L.update({k: get(p + m) for k, m in (("router", router), ("gate", stacked + ".gate_proj"),
                                                     ("up", stacked + ".up_proj"), ("down", stacked + ".down_proj"))})
                if t in GROUPED:
                    L["correction"] = w[p + "mlp.gate.e_score_correction_bias"]
                    if c.get("n_shared_experts"):
                        L["shared"] = [get(p + f"mlp.shared_experts.{m}_proj") for m in ("gate", "up", "down")]
                if self.gpt_oss:
                    for k in ("router", "gate", "up", "down"):
                        module = router if k == "router" else f"{stacked}.{k}_proj"
                        L[k + "b"] = w[p + module + ".bias"]
                if p + "mlp.shared_expert_gate.weight" in w:
                    L["shared"] = [get(p + f"mlp.shared_expert.{m}_proj") for m in ("gate", "up", "down")]
                    L["shared_gate"] = get(p + "mlp.shared_expert_gate")
            elif t in ("phi3", "glm4"):
                gate_up = get(p + "mlp.gate_up_proj")
                half = gate_up.shape[0] // 2
                L["gate"], L["up"] = gate_up[:half], gate_up[half:]
                L["down"] = get(p + "mlp.down_proj")
            elif self.lfm2 or self.internlm2:
                names = ("gate_proj", "up_proj", "down_proj") if t == "lfm2_moe" else ("w1", "w3", "w2")
                L["gate"], L["up"], L["down"] = (get(p + f"feed_forward.{m}") for m in names)
            elif self.lille:
                L["gate"], L["up"], L["down"] = (get(p + f"feed_forward.{m}_proj") for m in ("gate", "up", "down"))
            elif self.openelm:  # proj_1 holds the gate, then the up projection
                both = get(p + "ffn.proj_1")
                L["gate"], L["up"] = both[:both.shape[0] // 2], both[both.shape[0] // 2:]
                L["down"] = get(p + "ffn.proj_2")
            elif self.apertus:
                L["fc1"], L["fc2"], L["fc1b"], L["fc2b"] = get(p + "mlp.up_proj"), get(p + "mlp.down_proj"), 0, 0
                softplus = lambda v: float(np.log1p(np.exp(float(np.reshape(v, -1)[0]))))
                beta = float(np.reshape(w[p + "mlp.act_fn.beta"], -1)[0])
                L["xielu"] = (softplus(w[p + "mlp.act_fn.alpha_p"]), beta + softplus(w[p + "mlp.act_fn.alpha_n"]),
                              beta, float(np.reshape(w[p + "mlp.act_fn.eps"], -1)[0]))
            elif not self.gated:
                fc1, fc2 = ("mlp.fc1", "mlp.fc2") if t == "phi" else ("mlp.c_fc", "mlp.c_proj")
                L["fc1"], L["fc2"] = get(p + fc1), get(p + fc2)
                L["fc1b"], L["fc2b"] = (w[p + m + ".bias"] if bias else 0 for m in (fc1, fc2))
            else:
                L["gate"], L["up"], L["down"] = (get(p + f"mlp.{m}_proj") for m in ("gate", "up", "down"))
                if t == "ernie4_5" and bias:
                    L["gateb"], L["upb"], L["downb"] = (w[p + f"mlp.{m}_proj.bias"] for m in ("gate", "up", "down"))
            norms = (["operator_norm", "ffn_norm"] if self.lfm2 else ["attention_norm", "ffn_norm"] if self.internlm2
                     else ["input_layernorm", "post_attention_layernorm"])
            if self.apertus:
                norms = ["attention_layernorm", "feedforward_layernorm"]
            if self.parallel:
                norms = ["input_layernorm"]
            if self.post_norm:
                norms = ["post_attention_layernorm", "post_feedforward_layernorm"]
            if self.sandwich:
                norms += ["pre_feedforward_layernorm", "post_feedforward_layernorm"]
            if self.lille:
                norms = []
            if self.openelm:
                norms = []
                L["input_layernorm"], L["post_attention_layernorm"] = w[p + "attn_norm.weight"], w[p + "ffn_norm.weight"]
            # GLM-4 names its four: after attention, before and after the feed-forward block; AFMoE
            # names the feed-forward block's norms after its MLP.
            stored = ({"post_attention_layernorm": "post_self_attn_layernorm",
                       "pre_feedforward_layernorm": "post_attention_layernorm",
                       "post_feedforward_layernorm": "post_mlp_layernorm"} if t == "glm4"
                      else {"pre_feedforward_layernorm": "pre_mlp_layernorm",
                            "post_feedforward_layernorm": "post_mlp_layernorm"} if t == "afmoe" else {})
            for n in norms:
                L[n] = norm_weight(p + stored.get(n, n) + ".weight", self.h)
                L[n + ".bias"] = w[p + stored.get(n, n) + ".bias"] if self.norm_bias else None
            if self.lfm2:
                L["input_layernorm"], L["post_attention_layernorm"] = L["operator_norm"], L["ffn_norm"]
            if self.internlm2:
                L["input_layernorm"], L["post_attention_layernorm"] = L["attention_norm"], L["ffn_norm"]
            if self.apertus:
                L["input_layernorm"], L["post_attention_layernorm"] = L["attention_layernorm"], L["feedforward_layernorm"]
            if self.lille:
                L["input_layernorm"] = w[p + "attention.norm.weight"]
                L["post_attention_layernorm"] = w[p + "feed_forward.norm.weight"]
            self.layers.append(L)
        final = "embedding_norm" if self.lfm2 else "final_layernorm" if t == "phi" else "norm"
        self.norm = norm_weight(prefix + final + ".weight", self.h)
        self.norm_b = w[prefix + final + ".bias"] if self.norm_bias else None
        outer = prefix[:-len("model.")] if prefix.endswith("model.") else ""
        head_name = outer + ("output" if self.internlm2 else "diffusion_head" if t == "nemotron_labs_diffusion"
                             else "lm_head")
        # Nemotron-Labs-Diffusion: Llama 4's scaling of the queries by position.
        params = c.get("rope_parameters") or {}
        self.query_beta = params.get("llama_4_scaling_beta") if t == "nemotron_labs_diffusion" else None
        self.query_period = params.get("original_max_position_embeddings")
        self.head = get(head_name) if head_name + ".weight" in w else self.embed
        if self.baichuan:
            self.head = self.head / np.maximum(np.sqrt((self.head * self.head).sum(axis=-1, keepdims=True)), 1e-12)
        self.head_b = w[outer + "lm_head.bias"] if t == "phi" or (t == "phimoe" and c.get("lm_head_bias")) else 0

        params = c.get("rope_parameters") or {}
        theta = c.get("rope_theta", params.get("rope_theta", 1e6 if self.gemma or self.lfm2
                                               else 5e5 if t == "ernie4_5" else 1e4))
        scaling = c.get("rope_scaling")
        if t == "nemotron_labs_diffusion" and not scaling and params.get("rope_type", "default") != "default":
            scaling = params  # transformers' form: the scaling beside the theta
        partial = c.get("partial_rotary_factor", params.get("partial_rotary_factor",
                                                             0.25 if self.qwen_hybrid
                                                             else 0.5 if t in ("phi", "glm4_moe", "glm4") else 1.0))
        self.rotary = int(self.hd * partial)
        if t == "bailing_moe" and c.get("rotary_dim"):
            self.rotary = c["rotary_dim"]
        self.global_freqs = inverse_frequencies(theta, self.rotary, scaling)
        self.global_scale = 1.0 / scaling["factor"] if scaling and scaling.get("rope_type") == "linear" else 1.0
        self.magnitude = 1.0
        if scaling and scaling.get("rope_type") == "yarn":
            self.magnitude = scaling.get("attention_factor", 0.1 * math.log(scaling["factor"]) + 1)
        self.local_freqs = inverse_frequencies(c.get("rope_local_base_freq", 1e4), self.rotary, None)
        # longrope: short factors within the trained context, long ones past it, cos and sin scaled.
        self.long_freqs = None
        if scaling and scaling.get("type", scaling.get("rope_type")) == "longrope":
            original = scaling.get("original_max_position_embeddings", c.get("original_max_position_embeddings"))
            factor = scaling.get("factor", c["max_position_embeddings"] / original)
            self.magnitude = scaling.get("attention_factor",
                                              math.sqrt(1 + math.log(factor) / math.log(original))
                                              if factor > 1 else 1.0)
            self.global_freqs = inverse_frequencies(theta, self.rotary, None, scaling["short_factor"])
            self.long_freqs = inverse_frequencies(theta, self.rotary, None, scaling["long_factor"])
            self.long_from = original
            if t == "phimoe" and "short_mscale" in scaling:
                self.magnitude = scaling["short_mscale"]
        self.local_magnitude = None  # None: as the global layers'
        self.interleaved = t in ("cohere", "glm4", "ernie4_5")
        self.embed_scale = math.sqrt(self.h) if self.plus_one else c.get("embedding_multiplier", 1.0)
        if t == "afmoe":
            self.embed_scale = math.sqrt(self.h) if c.get("mup_enabled", False) else 1.0
        self.residual_scale = c.get("residual_multiplier", 1.0) if t == "granite" else 1.0
        self.logit_scale = {"cohere": c.get("logit_scale", 0.0625),
                            "granite": 1.0 / c.get("logits_scaling", 1.0)}.get(t, 1.0)
        if t == "minicpm":
            # The head reads the final state divided by hidden / dim_model_base, tied or not.
            self.embed_scale = c.get("scale_emb", 1.0)
            self.residual_scale = c.get("scale_depth", 1.0) / math.sqrt(self.layers_n)
            self.logit_scale = c.get("dim_model_base", 1.0) / self.h
        self.attn_cap = c.get("attn_logit_softcapping", 50.0) if t == "gemma2" else None
        self.final_cap = (c.get("final_logit_softcapping", 30.0) if t == "gemma2"
                          else c.get("final_logit_softcapping", 15.0) if self.nanochat else None)
        self.rope_sign = -1.0 if self.nanochat else 1.0
        self.use_rope = [True] * self.layers_n
        self.sliding = [False] * self.layers_n
        self.window = 0
        if t == "smollm3":
            self.use_rope = [bool(x) for x in c["no_rope_layers"]]
        if self.gemma:
            self.window = c["sliding_window"]
            if "layer_types" in c:
                self.sliding = [x == "sliding_attention" for x in c["layer_types"]]
            else:
                pattern = c.get("sliding_window_pattern", 6)
                self.sliding = [(i + 1) % pattern != 0 for i in range(self.layers_n)]
            self.scale = c.get("query_pre_attn_scalar", self.hd) ** -0.5
        elif t == "afmoe":
            # Rotary on the sliding layers only.
            self.window = c.get("sliding_window", 1024)
            if "layer_types" in c:
                self.sliding = [x == "sliding_attention" for x in c["layer_types"]]
            else:
                every = c.get("global_attn_every_n_layers", 4)
                self.sliding = [(i + 1) % every != 0 for i in range(self.layers_n)]
            self.use_rope = list(self.sliding)
            self.local_freqs = self.global_freqs
            self.scale = self.hd ** -0.5
        elif self.gpt_oss:
            self.window = c.get("sliding_window", 128)
            types = c.get("layer_types") or ["sliding_attention", "full_attention"] * (self.layers_n // 2)
            self.sliding = [x == "sliding_attention" for x in types]
            self.local_freqs = self.global_freqs
            self.scale = self.hd ** -0.5
        elif t == "gemma2":
            self.window = c.get("sliding_window", 4096)
            if "layer_types" in c:
                self.sliding = [x == "sliding_attention" for x in c["layer_types"]]
            else:
                self.sliding = [i % 2 == 0 for i in range(self.layers_n)]
            self.local_freqs = self.global_freqs
            self.scale = c.get("query_pre_attn_scalar", self.hd) ** -0.5
        elif t == "olmo3":
            # Sliding layers keep the base frequencies, without the scaling of the full ones.
            self.window = c.get("sliding_window", 4096)
            if "layer_types" in c:
                self.sliding = [x == "sliding_attention" for x in c["layer_types"]]
            else:
                self.sliding = [(i + 1) % 4 != 0 for i in range(self.layers_n)]
            self.local_freqs = inverse_frequencies(theta, self.rotary, None)
            self.local_magnitude = 1.0
            self.scale = self.hd ** -0.5
        elif t == "granite":
            self.scale = c.get("attention_multiplier", 1.0)
        elif t == "exaone4":
            # With a window, the sliding layers rotate and the full ones do not.
            self.scale = self.hd ** -0.5
            if c.get("sliding_window", 4096) is not None:
                self.window = c.get("sliding_window", 4096)
                if "layer_types" in c:
                    self.sliding = [x == "sliding_attention" for x in c["layer_types"]]
                else:
                    pattern = c.get("sliding_window_pattern", 4)
                    self.sliding = [(i + 1) % pattern != 0 for i in range(self.layers_n)]
                self.use_rope = list(self.sliding)
                self.local_freqs = self.global_freqs
        elif t in ("mistral", "mistral3", "phi3", "starcoder2", "mixtral", "phimoe") and c.get("sliding_window"):
            self.window = c["sliding_window"]
            self.sliding = [True] * self.layers_n
            self.local_freqs = self.global_freqs
            self.scale = self.hd ** -0.5
        else:
            self.scale = self.hd ** -0.5

    def layer_mixers(self, c):
        n = self.layers_n
        if self.type in LATENT:
            return ["latent"] * n
        if self.lfm2:
            if "layer_types" in c:
                return ["conv" if x == "conv" else "attention" for x in c["layer_types"]]
            idx = c.get("full_attn_idxs", list(range(n)))
            return ["attention" if i in idx else "conv" for i in range(n)]
        if self.qwen_hybrid:
            if "layer_types" in c:
                return ["linear" if x == "linear_attention" else "attention" for x in c["layer_types"]]
            interval = c.get("full_attention_interval", 4)
            return ["attention" if (i + 1) % interval == 0 else "linear" for i in range(n)]
        return ["attention"] * n

    def load_baichuan_attention(self, L, w, get, p, c, i):
        sliding = i in c.get("sliding_window_layers", [])
        heads = c.get("num_swa_attention_heads") or self.heads if sliding else self.heads
        kv = c.get("num_swa_key_value_heads") or self.kv if sliding else self.kv
        hd = self.h // heads
        qkv = get(p + "W_pack")
        L.update(heads=heads, kv=kv, hd=hd, swa=sliding, o=get(p + "o_proj"))
        L["q"], L["k"], L["v"] = qkv[:heads * hd], qkv[heads * hd:(heads + kv) * hd], qkv[(heads + kv) * hd:]
        L["conv_k"], L["conv_v"] = (w[p + m].reshape(kv, 2) for m in ("conv_k", "conv_v"))

    def baichuan_attention(self, L, h):
        n, heads, kv, hd = h.shape[0], L["heads"], L["kv"], L["hd"]
        q = (h @ L["q"].T).reshape(n, heads, hd)

        def conv(x, weight):  # tap 0 on the previous position, tap 1 on this one
            x = x.reshape(n, kv, hd)
            before = np.concatenate([np.zeros((1, kv, hd)), x[:-1]])
            return before * weight[None, :, 0:1] + x * weight[None, :, 1:2]
        k, v = conv(h @ L["k"].T, L["conv_k"]), conv(h @ L["v"].T, L["conv_v"])
        theta = self.c.get("rope_theta", 10000.0)
        freqs = inverse_frequencies(theta, hd, None)
        angles = np.arange(n, dtype=np.float64)[:, None] * freqs[None, :]
        cos, sin = np.cos(angles)[:, None, :], np.sin(angles)[:, None, :]
        rot = lambda x: np.concatenate([x[..., :hd // 2] * cos - x[..., hd // 2:] * sin,
                                        x[..., hd // 2:] * cos + x[..., :hd // 2] * sin], axis=-1)
        q, k = rot(q), rot(k)
        k, v = np.repeat(k, heads // kv, axis=1), np.repeat(v, heads // kv, axis=1)
        scores = np.einsum("qhd,khd->hqk", q, k) / math.sqrt(hd)
        qi, ki = np.arange(n)[:, None], np.arange(n)[None, :]
        allowed = ki <= qi
        if L["swa"]:
            allowed &= ki > qi - self.c["sliding_window"]
        scores = np.where(allowed[None], scores, -np.inf)
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
        return np.einsum("hqk,khd->qhd", scores, v).reshape(n, heads * hd) @ L["o"].T

    def load_bailing_attention(self, L, w, get, p, q_dim, kv_dim):
        """Ling's fused [q; k; v] with its bias, its output projection and per-head norms."""
        qkv = get(p + "query_key_value")
        L["q"], L["k"], L["v"] = qkv[:q_dim], qkv[q_dim:q_dim + kv_dim], qkv[q_dim + kv_dim:]
        b = w.get(p + "query_key_value.bias") if self.c.get("use_qkv_bias") else None
        L["qb"], L["kb"], L["vb"] = (None,) * 3 if b is None else (b[:q_dim], b[q_dim:q_dim + kv_dim],
                                                                   b[q_dim + kv_dim:])
        L["o"], L["ob"] = get(p + "dense"), 0
        if self.qk_norm:
            L["q_norm"] = w[p + "query_layernorm.weight"]
            L["k_norm"] = w[p + "key_layernorm.weight"]

    def load_delta_net(self, L, w, get, p, c):
        nk, nv = c["linear_num_key_heads"], c["linear_num_value_heads"]
        dk, dv = c["linear_key_head_dim"], c["linear_value_head_dim"]
        L["dims"] = (nk, nv, dk, dv)
        if self.type == "qwen3_next":
            # Per key head: [q k v z] and [b a], the value parts holding its group of value heads.
            qkvz, ba = get(p + "in_proj_qkvz"), get(p + "in_proj_ba")
            r = nv // nk
            qkvz = qkvz.reshape(nk, 2 * dk + 2 * r * dv, -1)
            ba = ba.reshape(nk, 2 * r, -1)
            q, k = qkvz[:, :dk].reshape(nk * dk, -1), qkvz[:, dk:2 * dk].reshape(nk * dk, -1)
            v = qkvz[:, 2 * dk:2 * dk + r * dv].reshape(nv * dv, -1)
            L["z"] = qkvz[:, 2 * dk + r * dv:].reshape(nv * dv, -1)
            L["qkv"] = np.concatenate([q, k, v])
            L["b"], L["a"] = ba[:, :r].reshape(nv, -1), ba[:, r:].reshape(nv, -1)
        else:
            L["qkv"], L["z"], L["b"], L["a"] = (get(p + m) for m in ("in_proj_qkv", "in_proj_z", "in_proj_b",
                                                                     "in_proj_a"))
        L["conv"] = w[p + "conv1d.weight"].reshape(L["qkv"].shape[0], -1)
        L["A"] = -np.exp(w[p + "A_log"])
        L["dt_bias"] = w[p + "dt_bias"]
        L["gnorm"] = w[p + "norm.weight"]
        L["out_proj"] = get(p + "out_proj")

    def load_latent(self, L, w, get, p, c):
        if c.get("q_lora_rank"):
            L["q_a"], L["q_b"] = get(p + "q_a_proj"), get(p + "q_b_proj")
            L["q_a_norm"] = w[p + "q_a_layernorm.weight"]
        else:
            L["q"] = get(p + "q_proj")
        L["kv_a"] = get(p + "kv_a_proj_with_mqa")
        L["kv_a_norm"] = w[p + "kv_a_layernorm.weight"]
        L["embed_q"] = get(p + "embed_q")  # [heads, rank, nope]
        L["unembed_out"] = get(p + "unembed_out")  # [heads, v, rank]
        L["o"] = get(p + "o_proj")

    def latent_attention(self, L, h):
        """Keys and values expanded from the latent for every head, then plain attention."""
        c = self.c
        n, heads = h.shape[0], self.heads
        rank, nope, rot, vdim = c["kv_lora_rank"], c["qk_nope_head_dim"], c["qk_rope_head_dim"], c["v_head_dim"]
        inner_eps = self.eps if self.type == "glm4_moe_lite" else 1e-6
        rms = lambda x, wt: x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + inner_eps) * wt
        if "q_a" in L:
            q = rms(h @ L["q_a"].T, L["q_a_norm"]) @ L["q_b"].T
        else:
            q = h @ L["q"].T
        q = q.reshape(n, heads, nope + rot)
        kv = h @ L["kv_a"].T
        latent, k_rot = rms(kv[:, :rank], L["kv_a_norm"]), kv[:, rank:]
        scaling = c.get("rope_scaling")
        theta = c.get("rope_theta", 1e4)
        freqs = inverse_frequencies(theta, rot, scaling)
        amplitude, scale = 1.0, (nope + rot) ** -0.5
        if scaling and scaling.get("rope_type", scaling.get("type")) == "yarn":
            factor = scaling["factor"]
            m = lambda v: 0.1 * v * math.log(factor) + 1 if factor > 1 else 1.0
            if "mscale" in scaling and "mscale_all_dim" in scaling:
                amplitude = m(scaling["mscale"]) / m(scaling["mscale_all_dim"])
            else:
                amplitude = m(1.0)
            if scaling.get("mscale_all_dim"):
                scale *= m(scaling["mscale_all_dim"]) ** 2
        angles = np.arange(n, dtype=np.float64)[:, None] * freqs[None, :]
        cos, sin = amplitude * np.cos(angles), amplitude * np.sin(angles)

        def rotate(x):  # pairs (2i, 2i + 1); x: [n, ..., rot]
            shape = (n,) + (1,) * (x.ndim - 2) + (rot // 2,)
            a, b = x[..., 0::2], x[..., 1::2]
            cc, ss = cos.reshape(shape), sin.reshape(shape)
            out = np.empty_like(x)
            out[..., 0::2], out[..., 1::2] = a * cc - b * ss, b * cc + a * ss
            return out

        q_nope, q_rot = q[..., :nope], rotate(q[..., nope:])
        k_rot = rotate(k_rot)
        k_nope = np.einsum("tr,hrd->thd", latent, L["embed_q"])
        v = np.einsum("tr,hvr->thv", latent, L["unembed_out"])
        scores = (np.einsum("qhd,khd->hqk", q_nope, k_nope) + np.einsum("qhd,kd->hqk", q_rot, k_rot)) * scale
        allowed = np.arange(n)[None, :] <= np.arange(n)[:, None]
        scores = np.where(allowed[None], scores, -np.inf)
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
        out = np.einsum("hqk,khv->qhv", scores, v).reshape(n, heads * vdim)
        return out @ L["o"].T

    def rms(self, x, w):
        return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + self.eps) * w

    def block_norm(self, x, L, name):
        """The model's own norm of the residual stream: RMS, or mean-subtracted with its bias."""
        w = L[name]
        if not self.layer_norm:
            return self.rms(x, w)
        b = L.get(name + ".bias")
        centred = x - x.mean(axis=-1, keepdims=True)
        out = centred / np.sqrt((centred * centred).mean(axis=-1, keepdims=True) + self.eps) * w
        return out if b is None else out + b

    def rope(self, x, freqs, scale, long_freqs=None, amplitude=None):
        # x: [tokens, heads, hd]; rotates the two halves of each head's leading `rotary` channels.
        n = x.shape[0]
        pos = np.arange(n, dtype=np.float64)
        per_position = np.repeat(freqs[None, :], n, axis=0)
        if long_freqs is not None:
            per_position[pos >= self.long_from] = long_freqs
        amplitude = self.magnitude if amplitude is None else amplitude
        angles = (pos * scale)[:, None] * per_position
        cos, sin = amplitude * np.cos(angles)[:, None, :], amplitude * np.sin(angles)[:, None, :]
        sin = sin * self.rope_sign
        half = self.rotary // 2
        if self.lille:
            # Lille's own rotate_half: the odd channels, negated, then the even ones; cos and sin
            # of frequency i on channels i and half + i.
            partner = np.concatenate([-x[..., 1:2 * half:2], x[..., 0:2 * half:2]], axis=-1)
            cos2, sin2 = np.concatenate([cos, cos], axis=-1), np.concatenate([sin, sin], axis=-1)
            return np.concatenate([x[..., :2 * half] * cos2 + partner * sin2, x[..., 2 * half:]], axis=-1)
        if self.interleaved:  # pairs (2i, 2i + 1)
            a, b = x[..., 0:2 * half:2], x[..., 1:2 * half:2]
            out = x.copy()
            out[..., 0:2 * half:2], out[..., 1:2 * half:2] = a * cos - b * sin, b * cos + a * sin
            return out
        a, b, rest = x[..., :half], x[..., half:2 * half], x[..., 2 * half:]
        return np.concatenate([a * cos - b * sin, b * cos + a * sin, rest], axis=-1)

    def causal_conv(self, x, weight):
        # x: [tokens, channels]; weight: [channels, kernel], its last tap on the current token.
        kernel = weight.shape[1]
        padded = np.concatenate([np.zeros((kernel - 1, x.shape[1])), x])
        return sum(padded[j:j + len(x)] * weight[:, j] for j in range(kernel))

    def short_conv(self, L, h):
        bcx = h @ L["in_proj"].T
        b, c, x = np.split(bcx, 3, axis=-1)
        return (c * self.causal_conv(b * x, L["conv"])) @ L["out_proj"].T

    def delta_net(self, L, h):
        nk, nv, dk, dv = L["dims"]
        n = h.shape[0]
        mixed = self.causal_conv(h @ L["qkv"].T, L["conv"])
        mixed = mixed / (1 + np.exp(-mixed))
        q = mixed[:, :nk * dk].reshape(n, nk, dk)
        k = mixed[:, nk * dk:2 * nk * dk].reshape(n, nk, dk)
        v = mixed[:, 2 * nk * dk:].reshape(n, nv, dv)
        l2 = lambda x: x / np.sqrt((x * x).sum(axis=-1, keepdims=True) + 1e-6)
        q = np.repeat(l2(q), nv // nk, axis=1) / math.sqrt(dk)
        k = np.repeat(l2(k), nv // nk, axis=1)
        beta = 1 / (1 + np.exp(-(h @ L["b"].T)))
        a = h @ L["a"].T + L["dt_bias"]
        g = L["A"] * np.where(a > 20, a, np.log1p(np.exp(np.minimum(a, 20))))
        state = np.zeros((nv, dk, dv))
        out = np.zeros((n, nv, dv))
        for t in range(n):
            state = state * np.exp(g[t])[:, None, None]
            remembered = np.einsum("hkv,hk->hv", state, k[t])
            delta = (v[t] - remembered) * beta[t][:, None]
            state = state + k[t][:, :, None] * delta[:, None, :]
            out[t] = np.einsum("hkv,hk->hv", state, q[t])
        z = (h @ L["z"].T).reshape(n, nv, dv)
        out = out / np.sqrt((out * out).mean(axis=-1, keepdims=True) + self.eps) * L["gnorm"]
        out = out * (z / (1 + np.exp(-z)))
        return out.reshape(n, nv * dv) @ L["out_proj"].T

    def act(self, g):
        if self.nanochat or self.bitnet:
            return np.maximum(g, 0) ** 2
        if self.plus_one or self.type in ("phi", "starcoder2"):
            return 0.5 * g * (1 + np.tanh(math.sqrt(2 / math.pi) * (g + 0.044715 * g ** 3)))
        return g / (1 + np.exp(-g))

    def experts(self, h, L):
        if self.type in GROUPED or self.type in ("bailing_moe", "afmoe"):
            c = self.c
            if self.type == "afmoe":
                # Sigmoid scores behind the expert bias, always renormalised, scaled by route_scale.
                c = {"num_experts_per_tok": c["num_experts_per_tok"], "norm_topk_prob": True,
                     "routed_scaling_factor": c.get("route_scale", 1.0)}
            if self.type == "bailing_moe":
                # Normalised only when more than one is chosen.
                c = dict(c, norm_topk_prob=c.get("norm_topk_prob", False) and c["num_experts_per_tok"] > 1)
            softmax = self.type == "bailing_moe" and c.get("score_function", "softmax") == "softmax"
            chosen, weights = route_grouped(h @ L["router"].T, L["correction"], c, softmax)
            out = np.zeros_like(h)
            for t in range(h.shape[0]):
                for e, wt in zip(chosen[t], weights[t]):
                    g = self.act(h[t] @ L["gate"][e].T) * (h[t] @ L["up"][e].T)
                    out[t] += wt * (g @ L["down"][e].T)
            if "shared" in L:
                sg, su, sd = L["shared"]
                out += (self.act(h @ sg.T) * (h @ su.T)) @ sd.T
            return out
        if not self.gpt_oss:
            logits = h @ L["router"].T
            if self.type == "phimoe":
                chosen, weights = route_sparse_mixer(logits, self.c)
            elif self.type == "lfm2_moe":
                chosen, weights = route_biased_sigmoid(logits, L["expert_bias"], self.c)
            else:
                chosen, weights = route(logits, self.c, normalize=True if self.type == "mixtral" else None)
            out = np.zeros_like(h)
            for t in range(h.shape[0]):
                for e, w in zip(chosen[t], weights[t]):
                    g = self.act(h[t] @ L["gate"][e].T) * (h[t] @ L["up"][e].T)
                    out[t] += w * (g @ L["down"][e].T)
            if "shared" in L:
                gate, up, down = L["shared"]
                shared = (self.act(h @ gate.T) * (h @ up.T)) @ down.T
                out += shared / (1 + np.exp(-(h @ L["shared_gate"].T)))
            return out
        # Biases everywhere and the clamped SwiGLU.
        chosen, weights = route(h @ L["router"].T + L["routerb"], self.c, softmax_of_chosen=True)
        limit = self.c.get("swiglu_limit", 7.0)
        out = np.zeros_like(h)
        for t in range(h.shape[0]):
            for e, w in zip(chosen[t], weights[t]):
                gate = np.minimum(h[t] @ L["gate"][e].T + L["gateb"][e], limit)
                up = np.clip(h[t] @ L["up"][e].T + L["upb"][e], -limit, limit)
                g = (up + 1) * gate / (1 + np.exp(-1.702 * gate))
                out[t] += w * (g @ L["down"][e].T + L["downb"][e])
        return out

    def logits(self, tokens, open_from=None):
        """With open_from, the positions from it on attend to every position, the later ones too."""
        n = len(tokens)
        x = self.embed[tokens] * self.embed_scale
        if self.nanochat:
            x = self.rms(x, 1.0)
        for i, L in enumerate(self.layers):
            h = x if self.post_norm else self.block_norm(x, L, "input_layernorm")
            if L["mixer"] == "latent":
                x = x + self.latent_attention(L, h)
                h = self.rms(x, L["post_attention_layernorm"])
                x = x + (self.experts(h, L) if "router" in L
                         else (self.act(h @ L["gate"].T) * (h @ L["up"].T)) @ L["down"].T)
                continue
            if L["mixer"] != "attention":
                o = self.short_conv(L, h) if L["mixer"] == "conv" else self.delta_net(L, h)
                x = x + o
                h = self.rms(x, L["post_attention_layernorm"])
                x = x + (self.experts(h, L) if "router" in L else
                         (self.act(h @ L["gate"].T) * (h @ L["up"].T)) @ L["down"].T)
                continue
            if self.baichuan:
                x = x + self.baichuan_attention(L, h)
                x = x + self.feed_forward(self.rms(x, L["post_attention_layernorm"]), L)
                continue
            hq = act_quant(h) if self.bitnet else h
            q, k, v = (hq @ L[m].T + (L[m + "b"] if L[m + "b"] is not None else 0) for m in ("q", "k", "v"))
            if self.clip_qkv is not None:
                q, k, v = (np.clip(a, -self.clip_qkv, self.clip_qkv) for a in (q, k, v))
            gate = None
            if "attn_gate" in L:  # a gate of its own projection (AFMoE)
                gate = h @ L["attn_gate"].T
            if self.qwen_hybrid:
                # Each head's queries followed by its output gate.
                q = q.reshape(n, self.heads, 2 * self.hd)
                q, gate = q[..., :self.hd], q[..., self.hd:].reshape(n, self.heads * self.hd)
            heads, kv_heads = L.get("heads", self.heads), L.get("kv", self.kv)
            q = q.reshape(n, heads, self.hd)
            k = k.reshape(n, kv_heads, self.hd)
            v = v.reshape(n, kv_heads, self.hd)
            if self.qk_norm and self.qk_norm_across:  # over all heads at once
                q = self.rms(q.reshape(n, -1), L["q_norm"]).reshape(q.shape)
                k = self.rms(k.reshape(n, -1), L["k_norm"]).reshape(k.shape)
            elif self.qk_norm and not self.nanochat:
                q = self.rms(q, L["q_norm"])
                k = self.rms(k, L["k_norm"])
            if self.use_rope[i]:
                freqs = self.local_freqs if self.sliding[i] else self.global_freqs
                scale = 1.0 if self.sliding[i] else self.global_scale
                amplitude = self.local_magnitude if self.sliding[i] else None
                q = self.rope(q, freqs, scale, self.long_freqs, amplitude)
                k = self.rope(k, freqs, scale, self.long_freqs, amplitude)
            if self.query_beta:
                q = q * (1 + self.query_beta * np.log1p(np.floor(np.arange(n) / self.query_period)))[:, None, None]
            if self.nanochat:  # after the rotation
                q = self.rms(q, L["q_norm"])
                k = self.rms(k, L["k_norm"])
            rep = heads // kv_heads
            k = np.repeat(k, rep, axis=1)
            v = np.repeat(v, rep, axis=1)
            scores = np.einsum("qhd,khd->hqk", q, k) * self.scale
            if self.attn_cap:
                scores = self.attn_cap * np.tanh(scores / self.attn_cap)
            qi = np.arange(n)[:, None]
            ki = np.arange(n)[None, :]
            allowed = ki <= qi
            if open_from is not None:
                allowed = allowed | (qi >= open_from)
            if self.sliding[i]:
                allowed &= ki > qi - self.window
            scores = np.where(allowed[None], scores, -np.inf)
            top = scores.max(axis=-1, keepdims=True)
            scores = np.exp(scores - top)
            total = scores.sum(axis=-1, keepdims=True)
            if L["sinks"] is not None:
                total = total + np.exp(L["sinks"][:, None, None] - top)
            scores /= total
            out = np.einsum("hqk,khd->qhd", scores, v).reshape(n, heads * self.hd)
            if gate is not None:
                out = out / (1 + np.exp(-gate))
            if self.bitnet:
                out = act_quant(self.rms(out, L["attn_sub_norm"]))
            o = out @ L["o"].T + L["ob"]
            if self.parallel:
                x = x + o + self.feed_forward(h, L)
                continue
            if self.post_norm:
                x = x + self.rms(o, L["post_attention_layernorm"])
                x = x + self.rms(self.feed_forward(x, L), L["post_feedforward_layernorm"])
                continue
            if self.sandwich:
                o = self.rms(o, L["post_attention_layernorm"])
            x = x + o * self.residual_scale
            h = self.block_norm(x, L, "pre_feedforward_layernorm" if self.sandwich else "post_attention_layernorm")
            d = self.feed_forward(h, L)
            if self.sandwich:
                d = self.rms(d, L["post_feedforward_layernorm"])
            x = x + d * self.residual_scale
        logits = (self.block_norm(x, {"n": self.norm, "n.bias": self.norm_b}, "n") @ self.head.T + self.head_b)
        logits = logits * self.logit_scale
        if self.final_cap:
            logits = self.final_cap * np.tanh(logits / self.final_cap)
        return logits

    def feed_forward(self, h, L):
        if "router" in L:
            return self.experts(h, L)
        if "xielu" in L:
            alpha_p, alpha_n, beta, eps = L["xielu"]
            u = h @ L["fc1"].T
            act = np.where(u > 0, alpha_p * u * u + beta * u, (np.expm1(np.minimum(u, eps)) - u) * alpha_n + beta * u)
            return act @ L["fc2"].T
        if not self.gated:
            return self.act(h @ L["fc1"].T + L["fc1b"]) @ L["fc2"].T + L["fc2b"]
        if "gateb" in L:
            return (self.act(h @ L["gate"].T + L["gateb"]) * (h @ L["up"].T + L["upb"])) @ L["down"].T + L["downb"]
        if self.bitnet:
            h = act_quant(h)
            g = self.rms(self.act(h @ L["gate"].T) * (h @ L["up"].T), L["ffn_sub_norm"])
            return act_quant(g) @ L["down"].T
        return (self.act(h @ L["gate"].T) * (h @ L["up"].T)) @ L["down"].T


class Gemma3n:
    """Gemma 3n's text model, from transformers' modeling_gemma3n: four residual streams (AltUp),
    Laurel, per-layer inputs, sparse gate activations and keys and values shared by the last
    layers (as generation with a cache computes them)."""

    def __init__(self, folder):
        with open(os.path.join(folder, "config.json")) as f:
            self.root = json.load(f)
        c = self.c = self.root.get("text_config", self.root)
        w = read_weights(folder)
        prefix = next(p for p in ("language_model.model.", "model.language_model.", "model.")
                      if p + "embed_tokens.weight" in w)
        get = lambda m: matrix(w, self.root, m)
        vec = lambda m: w[m]
        self.h, self.n_layers = c["hidden_size"], c["num_hidden_layers"]
        self.heads, self.kv, self.hd = c["num_attention_heads"], c["num_key_value_heads"], c.get("head_dim", 256)
        self.eps = c.get("rms_norm_eps", 1e-6)
        self.N, self.P = c.get("altup_num_inputs", 4), c.get("hidden_size_per_layer_input", 256)
        self.active = c.get("altup_active_idx", 0)
        self.embed = get(prefix + "embed_tokens")
        outer = prefix[:-len("model.")] if prefix.endswith("model.") else ""
        self.head = get(outer + "lm_head") if outer + "lm_head.weight" in w else self.embed
        self.per_layer_embed = get(prefix + "embed_tokens_per_layer")
        self.per_layer_projection = get(prefix + "per_layer_model_projection")
        self.per_layer_norm = vec(prefix + "per_layer_projection_norm.weight")
        self.projections = [get(prefix + f"altup_projections.{i}") for i in range(self.N - 1)]
        self.unembed = [get(prefix + f"altup_unembed_projections.{i}") for i in range(self.N - 1)]
        self.norm = vec(prefix + "norm.weight")
        types = c["layer_types"]
        shared = c.get("num_kv_shared_layers", 15)
        first_shared = self.n_layers - shared
        sparsity = c.get("activation_sparsity_pattern")
        clip = c.get("altup_coef_clip", 120.0)
        self.layers = []
        for i in range(self.n_layers):
            p = f"{prefix}layers.{i}."
            L = {m: get(p + "self_attn." + m + "_proj") for m in "qkvo"}
            L.update({m: get(p + "mlp." + m + "_proj") for m in ("gate", "up", "down")})
            for n in ("input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                      "post_feedforward_layernorm", "post_per_layer_input_norm"):
                L[n] = vec(p + n + ".weight")
            L["q_norm"], L["k_norm"] = vec(p + "self_attn.q_norm.weight"), vec(p + "self_attn.k_norm.weight")
            L["router"], L["router_norm"] = get(p + "altup.modality_router"), vec(p + "altup.router_norm.weight")
            L["scale"] = vec(p + "altup.correct_output_scale")
            L["predict"] = vec(p + "altup.prediction_coefs.weight")
            L["correct"] = np.clip(vec(p + "altup.correction_coefs.weight"), -clip, clip)
            L["left"], L["right"] = get(p + "laurel.linear_left"), get(p + "laurel.linear_right")
            L["laurel_norm"] = vec(p + "laurel.post_laurel_norm.weight")
            L["pl_gate"], L["pl_proj"] = get(p + "per_layer_input_gate"), get(p + "per_layer_projection")
            L["sliding"] = types[i] == "sliding_attention"
            L["source"] = i
            if i >= first_shared > 0:
                L["source"] = max(j for j in range(first_shared) if types[j] == types[i])
            L["sparsity"] = sparsity[i] if sparsity else 0.0
            self.layers.append(L)
        self.window = c.get("sliding_window", 512)
        self.global_freqs = inverse_frequencies(c.get("rope_theta", 1e6), self.hd, None)
        self.local_freqs = inverse_frequencies(c.get("rope_local_base_freq", 1e4), self.hd, None)
        self.cap = c.get("final_logit_softcapping", 30.0)

    def rms(self, x, w):
        return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + self.eps) * w

    def rope(self, x, freqs):
        n, half = x.shape[0], self.hd // 2
        angles = np.arange(n, dtype=np.float64)[:, None] * freqs[None, :]
        cos, sin = np.cos(angles)[:, None, :], np.sin(angles)[:, None, :]
        a, b = x[..., :half], x[..., half:]
        return np.concatenate([a * cos - b * sin, b * cos + a * sin], axis=-1)

    def gelu(self, g):
        return 0.5 * g * (1 + np.tanh(math.sqrt(2 / math.pi) * (g + 0.044715 * g ** 3)))

    def modalities(self, L, x):
        return np.tanh(self.rms(x, L["router_norm"]) / self.h @ L["router"].T)

    def logits(self, tokens):
        n, H, N, P, Ln = len(tokens), self.h, self.N, self.P, self.n_layers
        tokens = np.array(tokens)
        emb = self.embed[tokens] * math.sqrt(H)
        # Tokens past the per-layer vocabulary take token 0's per-layer embedding.
        per_layer_tokens = np.where(tokens < self.per_layer_embed.shape[0], tokens, 0)
        own = self.per_layer_embed[per_layer_tokens].reshape(n, Ln, P) * math.sqrt(P)
        proj = (emb @ self.per_layer_projection.T / math.sqrt(H)).reshape(n, Ln, P)
        per_layer = (self.rms(proj, self.per_layer_norm) + own) / math.sqrt(2)
        magnitude = lambda x: np.sqrt(np.maximum((x * x).mean(axis=-1, keepdims=True), 1e-5))
        target = np.sqrt((emb * emb).mean(axis=-1, keepdims=True))
        streams = [emb] + [(emb @ m.T) * target / magnitude(emb @ m.T) for m in self.projections]
        streams = np.stack(streams)
        kv = {}
        for i, L in enumerate(self.layers):
            m = self.modalities(L, streams[self.active])
            coefs = (m @ L["predict"].T).reshape(n, N, N)  # [t, j, i]
            predictions = streams + np.einsum("tji,itd->jtd", coefs, streams)
            active = predictions[self.active]
            a = self.rms(active, L["input_layernorm"])
            laurel = a + self.rms(a @ L["left"].T @ L["right"].T, L["laurel_norm"])
            freqs = self.local_freqs if L["sliding"] else self.global_freqs
            q = self.rope(self.rms((a @ L["q"].T).reshape(n, self.heads, self.hd), L["q_norm"]), freqs)
            if L["source"] == i:
                k = self.rope(self.rms((a @ L["k"].T).reshape(n, self.kv, self.hd), L["k_norm"]), freqs)
                v = self.rms((a @ L["v"].T).reshape(n, self.kv, self.hd), 1.0)
                kv[i] = (k, v)
            k, v = kv[L["source"]]
            rep = self.heads // self.kv
            k, v = np.repeat(k, rep, axis=1), np.repeat(v, rep, axis=1)
            scores = np.einsum("qhd,khd->hqk", q, k)  # scaling 1.0
            qi, ki = np.arange(n)[:, None], np.arange(n)[None, :]
            allowed = ki <= qi
            if L["sliding"]:
                allowed &= ki > qi - self.window
            scores = np.where(allowed[None], scores, -np.inf)
            scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
            scores /= scores.sum(axis=-1, keepdims=True)
            attn = np.einsum("hqk,khd->qhd", scores, v).reshape(n, -1) @ L["o"].T
            g = (active + self.rms(attn, L["post_attention_layernorm"]) + laurel) / math.sqrt(2)
            f_in = self.rms(g, L["pre_feedforward_layernorm"])
            gate = f_in @ L["gate"].T
            if L["sparsity"] > 0:
                cut = gate.mean(axis=-1, keepdims=True) + gate.std(axis=-1, keepdims=True) * \
                    statistics.NormalDist().inv_cdf(L["sparsity"])
                gate = np.maximum(gate - cut, 0)
            o = g + self.rms((self.gelu(gate) * (f_in @ L["up"].T)) @ L["down"].T, L["post_feedforward_layernorm"])
            m = self.modalities(L, o)
            correction = m @ L["correct"].T + 1.0  # [t, N]
            streams = predictions + (o - active)[None] * correction.T[:, :, None]
            first = streams[self.active] * L["scale"]
            first = (self.gelu(first @ L["pl_gate"].T) * per_layer[:, i]) @ L["pl_proj"].T
            streams[1:] += self.rms(first, L["post_per_layer_input_norm"])
        target = np.sqrt((streams[0] * streams[0]).mean(axis=-1, keepdims=True))
        outs = [streams[0]] + [(streams[j] @ self.unembed[j - 1].T) * target / magnitude(streams[j] @ self.unembed[j - 1].T)
                               for j in range(1, N)]
        h = self.rms(np.mean(np.stack(outs), axis=0), self.norm)
        logits = h @ self.head.T
        return self.cap * np.tanh(logits / self.cap) if self.cap else logits


class Gemma4:
    """Gemma 4's text model (gemma4, gemma4_text, gemma4_unified), from transformers'
    modeling_gemma4 and modeling_gemma4_unified: full and sliding layers of their own head widths
    and ropes ("proportional": the first partial_rotary_factor of the pairs (i, i + width / 2)),
    values that are the keys' projection where attention_k_eq_v, keys and values shared by the
    last layers, experts beside the dense block, per-layer inputs and a scalar per layer."""

    def __init__(self, folder):
        with open(os.path.join(folder, "config.json")) as f:
            self.root = json.load(f)
        c = self.c = self.root.get("text_config", self.root)
        unified = self.root["model_type"] == "gemma4_unified"
        w = read_weights(folder)
        prefix = next(p for p in ("language_model.model.", "model.language_model.", "model.")
                      if p + "embed_tokens.weight" in w)
        get = lambda m: matrix(w, self.root, m)
        self.h, self.n_layers = c["hidden_size"], c["num_hidden_layers"]
        self.heads, self.eps = c["num_attention_heads"], c.get("rms_norm_eps", 1e-6)
        types = list(c.get("layer_types") or ["sliding_attention" if (i + 1) % 6 else "full_attention"
                                              for i in range(self.n_layers)])
        types[-1] = "full_attention"
        k_eq_v = c.get("attention_k_eq_v", False)
        kv = c.get("num_key_value_heads", 4)
        widths = {"sliding_attention": (c.get("head_dim", 256), kv),
                  "full_attention": (c.get("global_head_dim", 512),
                                     (c.get("num_global_key_value_heads") or kv) if k_eq_v else kv)}
        params = c.get("rope_parameters") or {
            "sliding_attention": {"rope_type": "default", "rope_theta": 10000.0},
            "full_attention": {"rope_type": "proportional", "partial_rotary_factor": 0.25, "rope_theta": 1e6}}
        self.freqs = {}
        for kind, (dim, _) in widths.items():
            p = params[kind]
            if p.get("rope_type", "default") == "default":
                self.freqs[kind] = 1.0 / p["rope_theta"] ** (np.arange(0, dim, 2, dtype=np.float64) / dim)
            else:
                angles = int(p.get("partial_rotary_factor", 1.0) * dim // 2)
                turning = 1.0 / p["rope_theta"] ** (np.arange(0, 2 * angles, 2, dtype=np.float64) / dim)
                self.freqs[kind] = np.concatenate([turning, np.zeros(dim // 2 - angles)]) / p.get("factor", 1.0)
        self.window = c.get("sliding_window", 1024 if unified else 512)
        self.cap = c.get("final_logit_softcapping")
        self.P = 0 if unified else (c.get("hidden_size_per_layer_input", 256) or 0)
        moe = not unified and c.get("enable_moe_block", False)
        self.top_k = c.get("top_k_experts")
        self.embed = get(prefix + "embed_tokens")
        outer = prefix[:-len("model.")] if prefix.endswith("model.") else ""
        self.head = get(outer + "lm_head") if outer + "lm_head.weight" in w else self.embed
        self.norm = w[prefix + "norm.weight"]
        self.pad = c.get("pad_token_id", 0)
        # The multimodal models embed image, video and audio placeholders as the pad token.
        self.placeholders = [self.root.get(k, d) for k, d in (("image_token_id", 258880), ("video_token_id", 258884),
                                                              ("audio_token_id", 258881))] if "text_config" in self.root else []
        if self.P:
            self.per_layer_embed = get(prefix + "embed_tokens_per_layer")
            self.per_layer_projection = get(prefix + "per_layer_model_projection")
            self.per_layer_norm = w[prefix + "per_layer_projection_norm.weight"]
        first_shared = self.n_layers - c.get("num_kv_shared_layers", 0)
        double = c.get("use_double_wide_mlp", False)
        self.layers = []
        for i in range(self.n_layers):
            p = f"{prefix}layers.{i}."
            L = {"type": types[i], "q": get(p + "self_attn.q_proj"), "o": get(p + "self_attn.o_proj"),
                 "q_norm": w[p + "self_attn.q_norm.weight"], "scalar": float(w[p + "layer_scalar"].reshape(-1)[0])}
            L["hd"], L["kv"] = widths[types[i]]
            L["shared"] = i >= first_shared > 0
            # The last layer of its kind before the shared ones keeps the keys and values they read.
            L["stores"] = not L["shared"] and types[i] not in types[i + 1:first_shared]
            if not L["shared"]:
                L["k"], L["k_norm"] = get(p + "self_attn.k_proj"), w[p + "self_attn.k_norm.weight"]
                L["v"] = None if k_eq_v and types[i] == "full_attention" else get(p + "self_attn.v_proj")
            L.update({m: get(p + "mlp." + m + "_proj") for m in ("gate", "up", "down")})
            assert L["gate"].shape[0] == c["intermediate_size"] * (2 if double and L["shared"] else 1)
            for n in ("input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                      "post_feedforward_layernorm"):
                L[n] = w[p + n + ".weight"]
            if moe:
                L["router"], L["router_scale"] = get(p + "router.proj"), w[p + "router.scale"]
                L["expert_scale"] = w[p + "router.per_expert_scale"]
                L["experts"] = {m: get(p + "experts.switch_glu." + m + "_proj") for m in ("gate", "up", "down")}
                for n in ("post_feedforward_layernorm_1", "post_feedforward_layernorm_2", "pre_feedforward_layernorm_2"):
                    L[n] = w[p + n + ".weight"]
            if self.P:
                L["pl_gate"], L["pl_proj"] = get(p + "per_layer_input_gate"), get(p + "per_layer_projection")
                L["post_per_layer_input_norm"] = w[p + "post_per_layer_input_norm.weight"]
            self.layers.append(L)

    def rms(self, x, w):
        return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + self.eps) * w

    def rope(self, x, freqs):  # x: [n, heads, width]; pairs (i, i + width / 2)
        half = x.shape[-1] // 2
        angles = np.arange(x.shape[0], dtype=np.float64)[:, None] * freqs[None, :]
        cos, sin = np.cos(angles)[:, None, :], np.sin(angles)[:, None, :]
        a, b = x[..., :half], x[..., half:]
        return np.concatenate([a * cos - b * sin, b * cos + a * sin], axis=-1)

    def gelu(self, g):
        return 0.5 * g * (1 + np.tanh(math.sqrt(2 / math.pi) * (g + 0.044715 * g ** 3)))

    def experts(self, L, x):
        r = self.rms(x, 1.0) * L["router_scale"] / math.sqrt(self.h)
        logits = r @ L["router"].T
        chosen, weights = route(logits, {"num_experts_per_tok": self.top_k}, normalize=True)
        weights = weights * L["expert_scale"][chosen]
        e_in = self.rms(x, L["pre_feedforward_layernorm_2"])
        out = np.zeros_like(x)
        E = L["experts"]
        for t in range(x.shape[0]):
            for e, wt in zip(chosen[t], weights[t]):
                hidden = self.gelu(E["gate"][e] @ e_in[t]) * (E["up"][e] @ e_in[t])
                out[t] += wt * (E["down"][e] @ hidden)
        return out

    def logits(self, tokens):
        n, H, Ln, P = len(tokens), self.h, self.n_layers, self.P
        tokens = np.where(np.isin(tokens, self.placeholders), self.pad, np.array(tokens))
        x = self.embed[tokens] * math.sqrt(H)
        if P:
            # Tokens past the per-layer vocabulary take the pad token's per-layer embedding.
            ids = np.where(tokens < self.per_layer_embed.shape[0], tokens, self.pad)
            own = self.per_layer_embed[ids].reshape(n, Ln, P) * math.sqrt(P)
            proj = (x @ self.per_layer_projection.T / math.sqrt(H)).reshape(n, Ln, P)
            per_layer = (self.rms(proj, self.per_layer_norm) + own) * 2 ** -0.5
        stored = {}
        qi, ki = np.arange(n)[:, None], np.arange(n)[None, :]
        for i, L in enumerate(self.layers):
            hd, freqs = L["hd"], self.freqs[L["type"]]
            a = self.rms(x, L["input_layernorm"])
            q = self.rope(self.rms((a @ L["q"].T).reshape(n, self.heads, hd), L["q_norm"]), freqs)
            if L["shared"]:
                k, v = stored[L["type"]]
            else:
                k_raw = (a @ L["k"].T).reshape(n, L["kv"], hd)
                v_raw = k_raw if L["v"] is None else (a @ L["v"].T).reshape(n, L["kv"], hd)
                k, v = self.rope(self.rms(k_raw, L["k_norm"]), freqs), self.rms(v_raw, 1.0)
                if L["stores"]:
                    stored[L["type"]] = (k, v)
            rep = self.heads // k.shape[1]
            k, v = np.repeat(k, rep, axis=1), np.repeat(v, rep, axis=1)
            scores = np.einsum("qhd,khd->hqk", q, k)  # scaling 1.0
            allowed = ki <= qi
            if L["type"] == "sliding_attention":
                allowed &= ki > qi - self.window
            scores = np.where(allowed[None], scores, -np.inf)
            scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
            scores /= scores.sum(axis=-1, keepdims=True)
            attn = np.einsum("hqk,khd->qhd", scores, v).reshape(n, -1) @ L["o"].T
            x = x + self.rms(attn, L["post_attention_layernorm"])
            f_in = self.rms(x, L["pre_feedforward_layernorm"])
            f = (self.gelu(f_in @ L["gate"].T) * (f_in @ L["up"].T)) @ L["down"].T
            if "router" in L:
                f = self.rms(f, L["post_feedforward_layernorm_1"]) + \
                    self.rms(self.experts(L, x), L["post_feedforward_layernorm_2"])
            x = x + self.rms(f, L["post_feedforward_layernorm"])
            if P:
                g = self.gelu(x @ L["pl_gate"].T) * per_layer[:, i]
                x = x + self.rms(g @ L["pl_proj"].T, L["post_per_layer_input_norm"])
            x = x * L["scalar"]
        logits = self.rms(x, self.norm) @ self.head.T
        return self.cap * np.tanh(logits / self.cap) if self.cap else logits


def silu(x):
    return x / (1 + np.exp(-x))


def softplus(x):
    return np.where(x > 20, x, np.log1p(np.exp(np.minimum(x, 20))))


class StateSpaceModel:
    """Mamba-2 (transformers' Mamba2ForCausalLM) and Nemotron-H: every layer x + mixer(rms(x)), the
    mixer the selective scan run token by token in float64, or in Nemotron-H attention without
    rotary or an MLP of relu(x)^2. Granite 4.0 (granitemoehybrid): pre-norm layers of a Mamba-2 or
    attention mixer and a feed-forward block of experts beside a shared MLP, with its multipliers."""

    def __init__(self, folder):
        with open(os.path.join(folder, "config.json")) as f:
            self.root = json.load(f)
        c = self.root
        self.type = c["model_type"]
        w = read_weights(folder)
        get = lambda name: matrix(w, c, name)
        self.granite = self.type == "granitemoehybrid"
        if self.granite:
            self.load_granite(c, w, get)
            return
        if self.type == "jamba":
            self.load_jamba(c, w, get)
            return
        p = "backbone."
        self.eps = c.get("layer_norm_epsilon", 1e-5)
        self.embed = get(p + "embeddings")
        nemotron = self.type == "nemotron_h"
        if nemotron:
            self.heads, self.head_dim = c["mamba_num_heads"], c["mamba_head_dim"]
            pattern = c["hybrid_override_pattern"]
            self.attn_heads, self.kv, self.hd = c["num_attention_heads"], c["num_key_value_heads"], c["head_dim"]
        else:
            self.heads, self.head_dim = c["num_heads"], c["head_dim"]
            pattern = "M" * c["num_hidden_layers"]
        self.state = c.get("ssm_state_size", c.get("state_size"))
        self.groups = c.get("n_groups", 8)
        # Mamba-2's gated norm spans all heads; Nemotron-H's each group of them.
        self.norm_groups = self.groups if nemotron else 1
        low, high = c.get("time_step_limit", [0.0, float("inf")])
        self.dt_limit = (low, high)
        self.layers = []
        for i, kind in enumerate(pattern):
            m = p + f"layers.{i}.mixer."
            L = {"norm": w[p + f"layers.{i}.norm.weight"], "kind": kind}
            if kind == "M":
                self.load_mamba2(L, w, get, m)
            elif kind == "*":
                for name in ("q", "k", "v", "o"):
                    L[name] = get(m + name + "_proj")
            elif kind == "E":  # experts fc2(relu(fc1 x)^2), in the latent width when there is one
                L["router"], L["bias"] = get(m + "gate"), w[m + "gate.e_score_correction_bias"]
                L["fc1"], L["fc2"] = get(m + "switch_mlp.fc1"), get(m + "switch_mlp.fc2")
                if c.get("moe_latent_size"):
                    L["to_latent"], L["from_latent"] = get(m + "fc1_latent_proj"), get(m + "fc2_latent_proj")
                if c.get("moe_shared_expert_intermediate_size"):
                    L["up"], L["down"] = get(m + "shared_experts.up_proj"), get(m + "shared_experts.down_proj")
            else:
                L["up"], L["down"] = get(m + "up_proj"), get(m + "down_proj")
            self.layers.append(L)
        self.norm = w[p + "norm_f.weight"]
        self.head = self.embed if "lm_head.weight" not in w else get("lm_head")

    def load_granite(self, c, w, get):
        p = "model."
        self.eps = c.get("rms_norm_eps", 1e-6)
        self.embed = get(p + "embed_tokens")
        self.heads = c.get("mamba_n_heads", 128)
        expand = c.get("mamba_expand", 2)
        d_head = c.get("mamba_d_head", "auto")
        self.head_dim = expand * c["hidden_size"] // self.heads if d_head == "auto" else d_head
        self.state, self.groups, self.norm_groups = c.get("mamba_d_state", 256), c.get("mamba_n_groups", 1), 1
        self.dt_limit = tuple(c.get("time_step_limit", [0.0, float("inf")]))
        self.attn_heads = c["num_attention_heads"]
        self.kv = c.get("num_key_value_heads", self.attn_heads)
        self.hd = c["hidden_size"] // self.attn_heads
        self.rope_theta = c.get("rope_theta", 10000.0) if c.get("position_embedding_type") == "rope" else None
        self.scale = c.get("attention_multiplier", 1.0)
        self.mult = [c.get(k, 1.0) for k in ("embedding_multiplier", "residual_multiplier", "logits_scaling")]
        self.c = c
        kinds = c.get("layer_types") or ["mamba"] * c["num_hidden_layers"]
        self.layers = []
        for i, kind in enumerate(kinds):
            l = p + f"layers.{i}."
            L = {"norm": w[l + "input_layernorm.weight"], "post": w[l + "post_attention_layernorm.weight"],
                 "kind": "M" if kind == "mamba" else "*"}
            if kind == "mamba":
                self.load_mamba2(L, w, get, l + "mamba.")
            else:
                for name in ("q", "k", "v", "o"):
                    L[name] = get(l + "self_attn." + name + "_proj")
            L["shared_in"], L["shared_out"] = get(l + "shared_mlp.input_linear"), get(l + "shared_mlp.output_linear")
            if c.get("num_local_experts", 8) > 0:
                e = l + "block_sparse_moe."
                L["router"] = get(e + "router.layer")
                L["gate"], L["up"], L["down"] = (get(e + "switch_mlp." + n) for n in ("gate_proj", "up_proj", "down_proj"))
            self.layers.append(L)
        self.norm = w[p + "norm.weight"]
        self.head = self.embed if "lm_head.weight" not in w else get("lm_head")

    def load_jamba(self, c, w, get):
        """Jamba: attention without rotary every attn_layer_period-th layer, Mamba (the first form)
        otherwise; experts every expert_layer_period-th, their softmax over all kept unnormalised."""
        p = "model."
        self.eps = c.get("rms_norm_eps", 1e-6)
        self.embed = get(p + "embed_tokens")
        self.attn_heads = c["num_attention_heads"]
        self.kv = c.get("num_key_value_heads", self.attn_heads)
        self.hd = c["hidden_size"] // self.attn_heads
        self.scale, self.rope_theta, self.c = 1 / math.sqrt(self.hd), None, c
        rank = c.get("mamba_dt_rank", "auto")
        self.dt_rank = math.ceil(c["hidden_size"] / 16) if rank == "auto" else rank
        self.state = c.get("mamba_d_state", 16)
        self.layers = []
        for i in range(c["num_hidden_layers"]):
            l = p + f"layers.{i}."
            attention = i % c.get("attn_layer_period", 8) == c.get("attn_layer_offset", 4)
            L = {"norm": w[l + "input_layernorm.weight"], "post": w[l + "pre_ff_layernorm.weight"],
                 "kind": "*" if attention else "M1"}
            if attention:
                for name in ("q", "k", "v", "o"):
                    L[name] = get(l + "self_attn." + name + "_proj")
            else:
                m = l + "mamba."
                for name in ("in_proj", "x_proj", "out_proj"):
                    L[name] = get(m + name)
                L["dt_proj"], L["dt_bias"] = get(m + "dt_proj"), w[m + "dt_proj.bias"]
                conv = w[m + "conv1d.weight"]
                L["conv"], L["conv_b"] = conv.reshape(conv.shape[0], -1), w.get(m + "conv1d.bias", 0)
                L["A"], L["D"] = -np.exp(w[m + "A_log"]), w[m + "D"]
                for name in ("dt", "b", "c"):
                    L[name + "_norm"] = w[m + name + "_layernorm.weight"]
            f = l + "feed_forward."
            if c.get("num_experts", 16) > 1 and i % c.get("expert_layer_period", 2) == c.get("expert_layer_offset", 1):
                L["router"] = get(f + "router")
                L["gate"], L["up"], L["down"] = (get(f + "switch_mlp." + n) for n in ("gate_proj", "up_proj", "down_proj"))
            else:
                L["gate"], L["up"], L["down"] = (get(f + n) for n in ("gate_proj", "up_proj", "down_proj"))
            self.layers.append(L)
        self.norm = w[p + "final_layernorm.weight"]
        self.head = self.embed if "lm_head.weight" not in w else get("lm_head")

    def mamba1(self, L, h):
        n, R, N = h.shape[0], self.dt_rank, self.state
        x, z = np.split(h @ L["in_proj"].T, 2, axis=-1)
        K = L["conv"].shape[1]
        padded = np.concatenate([np.zeros((K - 1, x.shape[1])), x])
        x = silu(sum(padded[j:j + n] * L["conv"][:, j] for j in range(K)) + L["conv_b"])
        mixed = x @ L["x_proj"].T
        dt = self.rms(mixed[:, :R], L["dt_norm"])
        B, C = self.rms(mixed[:, R:R + N], L["b_norm"]), self.rms(mixed[:, R + N:], L["c_norm"])
        dt = softplus(dt @ L["dt_proj"].T + L["dt_bias"])
        state = np.zeros(L["A"].shape)
        y = np.zeros_like(x)
        for t in range(n):
            state = np.exp(dt[t][:, None] * L["A"]) * state + (dt[t] * x[t])[:, None] * B[t][None, :]
            y[t] = state @ C[t] + L["D"] * x[t]
        return (y * silu(z)) @ L["out_proj"].T

    def jamba_logits(self, tokens):
        x = self.embed[tokens]
        for L in self.layers:
            h = self.rms(x, L["norm"])
            x = x + (self.attention(L, h) if L["kind"] == "*" else self.mamba1(L, h))
            h = self.rms(x, L["post"])
            if "router" in L:
                chosen, weights = route(h @ L["router"].T, self.c, normalize=False)
                out = np.zeros_like(h)
                for t in range(h.shape[0]):
                    for e, wt in zip(chosen[t], weights[t]):
                        out[t] += wt * ((silu(h[t] @ L["gate"][e].T) * (h[t] @ L["up"][e].T)) @ L["down"][e].T)
            else:
                out = (silu(h @ L["gate"].T) * (h @ L["up"].T)) @ L["down"].T
            x = x + out
        return self.rms(x, self.norm) @ self.head.T

    def granite_feed_forward(self, L, h):
        gate, up = np.split(h @ L["shared_in"].T, 2, axis=-1)
        out = (silu(gate) * up) @ L["shared_out"].T
        if "router" in L:
            chosen, weights = route(h @ L["router"].T, self.c, softmax_of_chosen=True)
            for t in range(h.shape[0]):
                for e, wt in zip(chosen[t], weights[t]):
                    out[t] += wt * ((silu(h[t] @ L["gate"][e].T) * (h[t] @ L["up"][e].T)) @ L["down"][e].T)
        return out

    def granite_logits(self, tokens):
        embed_scale, residual, logits_scaling = self.mult
        x = self.embed[tokens] * embed_scale
        for L in self.layers:
            h = self.rms(x, L["norm"])
            x = x + residual * (self.mamba2(L, h) if L["kind"] == "M" else self.attention(L, h))
            x = x + residual * self.granite_feed_forward(L, self.rms(x, L["post"]))
        return self.rms(x, self.norm) @ self.head.T / logits_scaling

    def rotate(self, x):
        n, half = x.shape[0], self.hd // 2
        freqs = self.rope_theta ** (-np.arange(half) * 2.0 / self.hd)
        angles = np.arange(n)[:, None] * freqs[None, :]
        cos, sin = np.cos(angles)[:, None, :], np.sin(angles)[:, None, :]
        a, b = x[..., :half], x[..., half:]
        return np.concatenate([a * cos - b * sin, b * cos + a * sin], axis=-1)

    def load_mamba2(self, L, w, get, m):
        L["in_proj"] = get(m + "in_proj")
        conv = w[m + "conv1d.weight"]
        L["conv"] = conv.reshape(conv.shape[0], -1)
        L["conv_b"] = w.get(m + "conv1d.bias", 0)
        L["dt_bias"] = w[m + "dt_bias"]
        L["A"] = -np.exp(w[m + "A_log"])
        L["D"] = w[m + "D"]
        L["gnorm"] = w[m + "norm.weight"]
        L["out_proj"] = get(m + "out_proj")

    def rms(self, x, weight):
        return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + self.eps) * weight

    def mamba2(self, L, h):
        n, H, P, N, G = h.shape[0], self.heads, self.head_dim, self.state, self.groups
        inner = H * P
        conv_dim = inner + 2 * G * N
        proj = h @ L["in_proj"].T
        z, xbc, dt = proj[:, :inner], proj[:, inner:inner + conv_dim], proj[:, inner + conv_dim:]
        padded = np.concatenate([np.zeros((L["conv"].shape[1] - 1, conv_dim)), xbc])
        xbc = sum(padded[j:j + n] * L["conv"][:, j] for j in range(L["conv"].shape[1])) + L["conv_b"]
        xbc = silu(xbc)
        x = xbc[:, :inner].reshape(n, H, P)
        B = np.repeat(xbc[:, inner:inner + G * N].reshape(n, G, N), H // G, axis=1)
        C = np.repeat(xbc[:, inner + G * N:].reshape(n, G, N), H // G, axis=1)
        dt = np.clip(softplus(dt + L["dt_bias"]), *self.dt_limit)
        state = np.zeros((H, P, N))
        y = np.zeros((n, H, P))
        for t in range(n):
            state = state * np.exp(dt[t] * L["A"])[:, None, None] + (dt[t][:, None] * x[t])[:, :, None] * B[t][:, None, :]
            y[t] = np.einsum("hpn,hn->hp", state, C[t]) + L["D"][:, None] * x[t]
        y = (y.reshape(n, inner) * silu(z)).reshape(n, self.norm_groups, -1)
        y = (y / np.sqrt((y * y).mean(axis=-1, keepdims=True) + self.eps)).reshape(n, inner) * L["gnorm"]
        return y @ L["out_proj"].T

    def attention(self, L, h):
        n = h.shape[0]
        q = (h @ L["q"].T).reshape(n, self.attn_heads, self.hd)
        k = np.repeat((h @ L["k"].T).reshape(n, self.kv, self.hd), self.attn_heads // self.kv, axis=1)
        v = np.repeat((h @ L["v"].T).reshape(n, self.kv, self.hd), self.attn_heads // self.kv, axis=1)
        if getattr(self, "rope_theta", None):
            q, k = self.rotate(q), self.rotate(k)
        scale = getattr(self, "scale", 1 / math.sqrt(self.hd))
        scores = np.einsum("qhd,khd->hqk", q, k) * scale
        scores = np.where(np.tril(np.ones((n, n), bool))[None], scores, -np.inf)
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
        return np.einsum("hqk,khd->qhd", scores, v).reshape(n, -1) @ L["o"].T

    def logits(self, tokens):
        if self.granite:
            return self.granite_logits(tokens)
        if self.type == "jamba":
            return self.jamba_logits(tokens)
        x = self.embed[tokens]
        for L in self.layers:
            h = self.rms(x, L["norm"])
            if L["kind"] == "M":
                x = x + self.mamba2(L, h)
            elif L["kind"] == "*":
                x = x + self.attention(L, h)
            elif L["kind"] == "E":
                x = x + self.nemotron_experts(L, h)
            else:
                x = x + np.maximum(h @ L["up"].T, 0) ** 2 @ L["down"].T
        return self.rms(x, self.norm) @ self.head.T

    def nemotron_experts(self, L, h):
        chosen, weights = route_grouped(h @ L["router"].T, L["bias"], self.root)
        z = h @ L["to_latent"].T if "to_latent" in L else h
        out = np.zeros_like(z)
        for t in range(h.shape[0]):
            for e, wt in zip(chosen[t], weights[t]):
                out[t] += wt * (np.maximum(z[t] @ L["fc1"][e].T, 0) ** 2 @ L["fc2"][e].T)
        if "to_latent" in L:
            out = out @ L["from_latent"].T
        if "up" in L:
            out = out + np.maximum(h @ L["up"].T, 0) ** 2 @ L["down"].T
        return out


class FalconH1(StateSpaceModel):
    """Falcon-H1 (transformers' FalconH1ForCausalLM): attention with rotary and a Mamba-2 mixer read
    one RMS norm of x and their outputs add, then a SwiGLU block, all with the µP multipliers as
    transformers applies them. A folder in MLX's layout (conv1d [C][K][1]) holds the multipliers
    its conversion folds in (all but key_multiplier and v_proj's attention_in_multiplier); they are
    divided out first, so the model below runs on the weights transformers would hold."""

    def __init__(self, folder):
        with open(os.path.join(folder, "config.json")) as f:
            self.root = c = json.load(f)
        self.type = c["model_type"]
        w = read_weights(folder)
        get = lambda name: matrix(w, c, name)
        p = "model."
        hidden = c["hidden_size"]
        self.eps = c.get("rms_norm_eps", 1e-5)
        self.attn_heads = c["num_attention_heads"]
        self.kv = c.get("num_key_value_heads", self.attn_heads)
        self.hd = c.get("head_dim") or hidden // self.attn_heads
        self.rope_theta = c.get("rope_theta", 10000.0)
        self.scale = 1 / math.sqrt(self.hd)
        inner = c.get("mamba_d_ssm") or c.get("mamba_expand", 2) * hidden
        self.heads = c["mamba_n_heads"]
        d_head = c.get("mamba_d_head", "auto")
        self.head_dim = inner // self.heads if d_head == "auto" else d_head
        self.state, self.groups = c.get("mamba_d_state", 256), c.get("mamba_n_groups", 1)
        self.dt_limit = (0.0, float("inf"))
        self.gated_norm = c.get("mamba_rms_norm", False)
        self.norm_before_gate = c.get("mamba_norm_before_gate", True)
        m = {k: c.get(k) if c.get(k) is not None else 1.0 for k in (
            "embedding_multiplier", "lm_head_multiplier", "attention_in_multiplier", "key_multiplier",
            "attention_out_multiplier", "ssm_in_multiplier", "ssm_out_multiplier")}
        self.m = m
        self.mlp_mult = c.get("mlp_multipliers") or [1.0, 1.0]
        ssm = c.get("ssm_multipliers") or [1.0] * 5
        gn = self.groups * self.state
        self.mup = np.concatenate([np.full(n, v) for n, v in zip((inner, inner, gn, gn, self.heads), ssm)])
        folded = w[p + "layers.0.mamba.conv1d.weight"].shape[-1] == 1
        mlx_factor = {  # what MLX's conversion multiplied each matrix by
            "embed_tokens": m["embedding_multiplier"], "lm_head": m["lm_head_multiplier"],
            "q_proj": m["attention_in_multiplier"], "k_proj": m["attention_in_multiplier"],
            "o_proj": m["attention_out_multiplier"], "out_proj": m["ssm_out_multiplier"],
            "gate_proj": self.mlp_mult[0], "down_proj": self.mlp_mult[1],
            "in_proj": m["ssm_in_multiplier"] * self.mup[:, None]}

        def raw(name):
            x = get(name)
            f = mlx_factor.get(name.rsplit(".", 1)[-1], 1.0)
            return x / f if folded else x

        self.embed = raw(p + "embed_tokens")
        self.layers = []
        for i in range(c["num_hidden_layers"]):
            l = p + f"layers.{i}."
            L = {"norm": w[l + "input_layernorm.weight"], "post": w[l + "pre_ff_layernorm.weight"]}
            for name in ("q", "k", "v", "o"):
                L[name] = raw(l + "self_attn." + name + "_proj")
            mm = l + "mamba."
            L["in_proj"], L["out_proj"] = raw(mm + "in_proj"), raw(mm + "out_proj")
            conv = w[mm + "conv1d.weight"]
            L["conv"], L["conv_b"] = conv.reshape(conv.shape[0], -1), w.get(mm + "conv1d.bias", 0)
            L["dt_bias"], L["A"], L["D"] = w[mm + "dt_bias"], -np.exp(w[mm + "A_log"]), w[mm + "D"]
            if self.gated_norm:
                L["gnorm"] = w[mm + "norm.weight"]
            for name in ("gate", "up", "down"):
                L[name] = raw(l + "feed_forward." + name + "_proj")
            self.layers.append(L)
        self.norm = w[p + "final_layernorm.weight"]
        self.head = raw("lm_head") if "lm_head.weight" in w else self.embed

    def scan(self, L, h):
        """The Mamba-2 mixer with Falcon-H1's input multipliers and its optional gated norm."""
        n, H, P, N, G = h.shape[0], self.heads, self.head_dim, self.state, self.groups
        inner = H * P
        conv_dim = inner + 2 * G * N
        proj = ((h * self.m["ssm_in_multiplier"]) @ L["in_proj"].T) * self.mup
        z, xbc, dt = proj[:, :inner], proj[:, inner:inner + conv_dim], proj[:, inner + conv_dim:]
        K = L["conv"].shape[1]
        padded = np.concatenate([np.zeros((K - 1, conv_dim)), xbc])
        xbc = silu(sum(padded[j:j + n] * L["conv"][:, j] for j in range(K)) + L["conv_b"])
        x = xbc[:, :inner].reshape(n, H, P)
        B = np.repeat(xbc[:, inner:inner + G * N].reshape(n, G, N), H // G, axis=1)
        C = np.repeat(xbc[:, inner + G * N:].reshape(n, G, N), H // G, axis=1)
        dt = softplus(dt + L["dt_bias"])
        state = np.zeros((H, P, N))
        y = np.zeros((n, H, P))
        for t in range(n):
            state = state * np.exp(dt[t] * L["A"])[:, None, None] + (dt[t][:, None] * x[t])[:, :, None] * B[t][:, None, :]
            y[t] = np.einsum("hpn,hn->hp", state, C[t]) + L["D"][:, None] * x[t]
        y = y.reshape(n, inner)

        def norm(v):  # per group of channels
            v = v.reshape(n, G, -1)
            return (v / np.sqrt((v * v).mean(axis=-1, keepdims=True) + self.eps)).reshape(n, inner) * L["gnorm"]

        if not self.gated_norm:
            y = y * silu(z)
        elif self.norm_before_gate:
            y = norm(y) * silu(z)
        else:
            y = norm(y * silu(z))
        return y @ L["out_proj"].T

    def logits(self, tokens):
        m = self.m
        x = self.embed[tokens] * m["embedding_multiplier"]
        for L in self.layers:
            h = self.rms(x, L["norm"])
            a = h * m["attention_in_multiplier"]
            n = h.shape[0]
            q = (a @ L["q"].T).reshape(n, self.attn_heads, self.hd)
            k = (a @ L["k"].T).reshape(n, self.kv, self.hd) * m["key_multiplier"]
            v = (a @ L["v"].T).reshape(n, self.kv, self.hd)
            q, k = self.rotate(q), self.rotate(k)
            group = self.attn_heads // self.kv
            k, v = np.repeat(k, group, axis=1), np.repeat(v, group, axis=1)
            scores = np.einsum("qhd,khd->hqk", q, k) * self.scale
            scores = np.where(np.tril(np.ones((n, n), bool))[None], scores, -np.inf)
            scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
            scores /= scores.sum(axis=-1, keepdims=True)
            attn = np.einsum("hqk,khd->qhd", scores, v).reshape(n, -1) @ L["o"].T
            x = x + attn * m["attention_out_multiplier"] + self.scan(L, h) * m["ssm_out_multiplier"]
            f = self.rms(x, L["post"])
            g = silu((f @ L["gate"].T) * self.mlp_mult[0]) * (f @ L["up"].T)
            x = x + (g @ L["down"].T) * self.mlp_mult[1]
        return self.rms(x, self.norm) @ self.head.T * m["lm_head_multiplier"]


class MiniMax:
    """MiniMax (transformers' MiniMaxForCausalLM): softmax attention layers and lightning attention
    layers (linear attention with a fixed decay per head, run token by token), a residual stream
    of normed states with alpha and beta factors, Mixtral's experts in every layer."""

    def __init__(self, folder):
        with open(os.path.join(folder, "config.json")) as f:
            self.root = c = json.load(f)
        self.c = c
        w = read_weights(folder)
        get = lambda name: matrix(w, c, name)
        p = "model."
        self.eps = c.get("rms_norm_eps", 1e-5)
        self.heads = c["num_attention_heads"]
        self.kv = c.get("num_key_value_heads", self.heads)
        self.hd = c.get("head_dim") or c["hidden_size"] // self.heads
        self.rot = int(self.hd * c.get("partial_rotary_factor", 1.0))
        self.theta = c.get("rope_theta", 1e6)
        n_layers = c["num_hidden_layers"]
        kinds = c.get("layer_types") or ["full_attention" if i % 2 == 0 else "linear_attention" for i in range(n_layers)]
        self.embed = get(p + "embed_tokens")
        self.layers = []
        for i, kind in enumerate(kinds):
            l = p + f"layers.{i}."
            a = l + "self_attn."
            full = kind == "full_attention"
            L = {"norm": w[l + "input_layernorm.weight"], "post": w[l + "post_attention_layernorm.weight"],
                 "full": full}
            prefix = "full_attn_" if full else "linear_attn_"
            L["alpha"], L["beta"] = c.get(prefix + "alpha_factor", 1), c.get(prefix + "beta_factor", 1)
            if full:
                for name in ("q", "k", "v", "o"):
                    L[name] = get(a + name + "_proj")
            else:
                L["qkv"], L["gate"], L["out"] = get(a + "qkv_proj"), get(a + "output_gate"), get(a + "out_proj")
                L["gnorm"] = w[a + "norm.weight"]
                base = 1 / (2 ** (8 / self.heads))
                L["slope"] = base ** (np.arange(self.heads) + 1) * (1 - i / (n_layers - 1 + 1e-5) + 1e-5)
            e = l + "block_sparse_moe."
            L["router"] = get(e + "gate")
            L["w_gate"], L["w_up"], L["w_down"] = (get(e + "switch_mlp." + n) for n in ("gate_proj", "up_proj", "down_proj"))
            self.layers.append(L)
        self.norm = w[p + "norm.weight"]
        self.head = self.embed if "lm_head.weight" not in w else get("lm_head")

    def rms(self, x, weight, eps=None):
        return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + (self.eps if eps is None else eps)) * weight

    def attention(self, L, h):
        n, half = h.shape[0], self.rot // 2
        q = (h @ L["q"].T).reshape(n, self.heads, self.hd)
        k = (h @ L["k"].T).reshape(n, self.kv, self.hd)
        v = (h @ L["v"].T).reshape(n, self.kv, self.hd)
        freqs = self.theta ** (-np.arange(half) * 2.0 / self.rot)
        angles = np.arange(n)[:, None] * freqs[None, :]
        cos, sin = np.cos(angles)[:, None, :], np.sin(angles)[:, None, :]

        def rotate(x):
            a, b, rest = x[..., :half], x[..., half:self.rot], x[..., self.rot:]
            return np.concatenate([a * cos - b * sin, b * cos + a * sin, rest], axis=-1)

        q, k = rotate(q), rotate(k)
        group = self.heads // self.kv
        k, v = np.repeat(k, group, axis=1), np.repeat(v, group, axis=1)
        scores = np.einsum("qhd,khd->hqk", q, k) / math.sqrt(self.hd)
        window = self.c.get("sliding_window")
        allowed = np.tril(np.ones((n, n), bool))
        if window:
            allowed &= ~np.tril(np.ones((n, n), bool), -window)
        scores = np.where(allowed[None], scores, -np.inf)
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
        return np.einsum("hqk,khd->qhd", scores, v).reshape(n, -1) @ L["o"].T

    def lightning(self, L, h):
        n, H, D = h.shape[0], self.heads, self.hd
        qkv = silu(h @ L["qkv"].T).reshape(n, H, 3 * D)
        q, k, v = qkv[..., :D], qkv[..., D:2 * D], qkv[..., 2 * D:]
        ratio = np.exp(-L["slope"])[:, None, None]
        state = np.zeros((H, D, D))
        y = np.zeros((n, H, D))
        for t in range(n):
            state = ratio * state + k[t][:, :, None] * v[t][:, None, :]
            y[t] = np.einsum("hd,hde->he", q[t], state)
        y = self.rms(y.reshape(n, H * D), L["gnorm"], 1e-6)
        return (1 / (1 + np.exp(-(h @ L["gate"].T))) * y) @ L["out"].T

    def experts(self, L, h):
        chosen, weights = route(h @ L["router"].T, self.c, normalize=True)
        out = np.zeros_like(h)
        for t in range(h.shape[0]):
            for e, wt in zip(chosen[t], weights[t]):
                g = silu(h[t] @ L["w_gate"][e].T) * (h[t] @ L["w_up"][e].T)
                out[t] += wt * (g @ L["w_down"][e].T)
        return out

    def logits(self, tokens):
        c = self.c
        x = self.embed[tokens]
        for L in self.layers:
            h = self.rms(x, L["norm"])
            x = h * L["alpha"] + (self.attention(L, h) if L["full"] else self.lightning(L, h)) * L["beta"]
            h = self.rms(x, L["post"])
            x = h * c.get("mlp_alpha_factor", 1) + self.experts(L, h) * c.get("mlp_beta_factor", 1)
        return self.rms(x, self.norm) @ self.head.T


class MiMoV2Flash:
    """MiMo-V2-Flash (transformers' MiMoV2FlashForCausalLM, with the Hub config's keys): full and
    sliding attention layers of their own heads, widths, rotary theta and sinks, values narrower
    than the keys and scaled by attention_value_scale, DeepSeek-V3's grouped sigmoid router
    without shared experts after the dense layers."""

    def __init__(self, folder):
        with open(os.path.join(folder, "config.json")) as f:
            self.root = c = json.load(f)
        self.c = c
        w = read_weights(folder)
        get = lambda name: matrix(w, c, name)
        p = "model."
        self.eps = c.get("layernorm_epsilon", c.get("rms_norm_eps", 1e-5))
        n = c["num_hidden_layers"]
        pattern = c.get("hybrid_layer_pattern") or [0 if i == 0 or (i + 1) % 6 == 0 else 1 for i in range(n)]
        moe = c.get("moe_layer_freq") or [0] + [1] * (n - 1)
        factor = c.get("partial_rotary_factor", 0.334)
        full = dict(heads=c["num_attention_heads"], kv=c["num_key_value_heads"], hd=c["head_dim"],
                    vd=c.get("v_head_dim", 128), theta=c.get("rope_theta", 10000.0),
                    sinks=c.get("add_full_attention_sink_bias", False), window=None)
        swa = dict(heads=c.get("swa_num_attention_heads", full["heads"]),
                   kv=c.get("swa_num_key_value_heads", 2 * full["kv"]), hd=c.get("swa_head_dim", full["hd"]),
                   vd=c.get("swa_v_head_dim", full["vd"]), theta=c.get("swa_rope_theta", full["theta"]),
                   sinks=c.get("add_swa_attention_sink_bias", True),
                   window=c.get("sliding_window_size", c.get("sliding_window", 128)))
        for spec in (full, swa):
            spec["rot"] = int(spec["hd"] * factor)
        self.value_scale = c.get("attention_value_scale", 0.707)
        self.embed = get(p + "embed_tokens")
        self.layers = []
        for i in range(n):
            l = p + f"layers.{i}."
            L = {"norm": w[l + "input_layernorm.weight"], "post": w[l + "post_attention_layernorm.weight"],
                 "spec": swa if pattern[i] == 1 else full}
            for name in ("q", "k", "v", "o"):
                L[name] = get(l + "self_attn." + name + "_proj")
            if L["spec"]["sinks"]:
                L["sinks"] = w[l + "self_attn.attention_sink_bias"]
            if moe[i] == 1:
                e = l + "mlp."
                L["router"], L["bias"] = get(e + "gate"), w[e + "gate.e_score_correction_bias"]
                L["gate"], L["up"], L["down"] = (get(e + "switch_mlp." + m) for m in ("gate_proj", "up_proj", "down_proj"))
            else:
                L["gate"], L["up"], L["down"] = (get(l + "mlp." + m + "_proj") for m in ("gate", "up", "down"))
            self.layers.append(L)
        self.norm = w[p + "norm.weight"]
        self.head = get("lm_head")

    def rms(self, x, weight):
        return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + self.eps) * weight

    def attention(self, L, h):
        s, n = L["spec"], h.shape[0]
        half = s["rot"] // 2
        q = (h @ L["q"].T).reshape(n, s["heads"], s["hd"])
        k = (h @ L["k"].T).reshape(n, s["kv"], s["hd"])
        v = (h @ L["v"].T).reshape(n, s["kv"], s["vd"]) * self.value_scale
        freqs = s["theta"] ** (-np.arange(half) * 2.0 / s["rot"])
        angles = np.arange(n)[:, None] * freqs[None, :]
        cos, sin = np.cos(angles)[:, None, :], np.sin(angles)[:, None, :]

        def rotate(x):
            a, b, rest = x[..., :half], x[..., half:s["rot"]], x[..., s["rot"]:]
            return np.concatenate([a * cos - b * sin, b * cos + a * sin, rest], axis=-1)

        q, k = rotate(q), rotate(k)
        group = s["heads"] // s["kv"]
        k, v = np.repeat(k, group, axis=1), np.repeat(v, group, axis=1)
        scores = np.einsum("qhd,khd->hqk", q, k) / math.sqrt(s["hd"])
        allowed = np.tril(np.ones((n, n), bool))
        if s["window"]:
            allowed &= ~np.tril(np.ones((n, n), bool), -s["window"])
        scores = np.where(allowed[None], scores, -np.inf)
        if "sinks" in L:  # one more logit per head, dropped after the softmax
            scores = np.concatenate([scores, np.broadcast_to(L["sinks"][:, None, None], (s["heads"], n, 1))], axis=-1)
        scores = np.exp(scores - scores.max(axis=-1, keepdims=True))
        scores /= scores.sum(axis=-1, keepdims=True)
        return np.einsum("hqk,khd->qhd", scores[..., :n], v).reshape(n, -1) @ L["o"].T

    def feed_forward(self, L, h):
        if "router" not in L:
            return (silu(h @ L["gate"].T) * (h @ L["up"].T)) @ L["down"].T
        chosen, weights = route_grouped(h @ L["router"].T, L["bias"], self.c)
        out = np.zeros_like(h)
        for t in range(h.shape[0]):
            for e, wt in zip(chosen[t], weights[t]):
                out[t] += wt * ((silu(h[t] @ L["gate"][e].T) * (h[t] @ L["up"][e].T)) @ L["down"][e].T)
        return out

    def logits(self, tokens):
        x = self.embed[tokens]
        for L in self.layers:
            x = x + self.attention(L, self.rms(x, L["norm"]))
            x = x + self.feed_forward(L, self.rms(x, L["post"]))
        return self.rms(x, self.norm) @ self.head.T


STATE_SPACE = {"mimo_v2_flash": MiMoV2Flash, "minimax": MiniMax, "falcon_h1": FalconH1, "mamba2": StateSpaceModel, "nemotron_h": StateSpaceModel, "granitemoehybrid": StateSpaceModel,
               "jamba": StateSpaceModel}


def load(folder):
    with open(os.path.join(folder, "config.json")) as f:
        model_type = json.load(f)["model_type"]
    if model_type == "gemma3n":
        return Gemma3n(folder)
    if model_type in ("gemma4", "gemma4_text", "gemma4_unified"):
        return Gemma4(folder)
    return STATE_SPACE.get(model_type, Model)(folder)


def long_prompt(n):
    # Chosen so that no router choice of the MoE models is close: the gap stays above 1e-2.
    return [(i * 113 + 3) % 300 for i in range(n)]


def main_long(folder, output, n):
    model = load(folder)
    prompt = long_prompt(n)
    logits = model.logits(prompt)
    positions = sorted(set(list(range(63, n, 64)) + [n - 1]))
    record = {
        "model_type": model.root["model_type"],
        "prompt_length": n,
        "positions": positions,
        "smallest_router_gap": float("%.4g" % min(ROUTER_GAPS)) if ROUTER_GAPS else None,
        "logits": [[float("%.8g" % v) for v in logits[p]] for p in positions],
    }
    with open(output, "w") as f:
        json.dump(record, f, separators=(",", ":"))
        f.write("\n")


def softmax(row):
    e = np.exp(row - row.max())
    return e / e.sum()


def block_diffusion(model, prompt, count):
    """Nemotron-Labs-Diffusion's generation, greedy: `count` tokens a block at a time.

    Each block holds block_size tokens (the last one fewer, to end at `count`): the argmax of the
    causal logits after everything before it, then mask_token_id. A step reads the block with every
    block position attending to the whole context and the whole block, and fixes each masked
    position whose top probability is at least the threshold, and always the masked position of
    the highest top probability (the first of equals). After at most default_diffusion_steps steps
    (the last fixes whatever is left) the block joins the context, which is causal again.
    Returns the tokens, the logits of the first step and the smallest gaps a rounding could cross.
    """
    c = model.root
    block = c.get("block_size", 32)
    steps = c.get("default_diffusion_steps", block)
    threshold = c.get("default_diffusion_threshold", 0.9)
    mask = c["mask_token_id"]
    context = list(prompt)
    first_step = None
    gaps = {"choice": math.inf, "threshold": math.inf, "token": math.inf}
    out = []
    while len(out) < count:
        n = min(block, count - len(out))
        canvas = [int(np.argmax(model.logits(context)[-1]))] + [mask] * (n - 1)
        pending = [False] + [True] * (n - 1)
        step = 0
        while any(pending):
            step += 1
            rows = model.logits(context + canvas, open_from=len(context))[len(context):]
            if first_step is None:
                first_step = rows
            chosen = {}
            for i in range(n):
                if pending[i]:
                    order = np.argsort(rows[i])
                    gaps["token"] = min(gaps["token"], rows[i][order[-1]] - rows[i][order[-2]])
                    token = int(order[-1])
                    confidence = softmax(rows[i])[token]
                    gaps["threshold"] = min(gaps["threshold"], abs(confidence - threshold))
                    chosen[i] = (token, confidence)
            ranked = sorted(chosen.values(), key=lambda tc: -tc[1])
            if len(ranked) > 1:
                gaps["choice"] = min(gaps["choice"], ranked[0][1] - ranked[1][1])
            best = max(chosen, key=lambda i: (chosen[i][1], -i))
            for i, (token, confidence) in chosen.items():
                if i == best or confidence >= threshold or step == steps:
                    canvas[i] = token
                    pending[i] = False
        context += canvas
        out += canvas
    return out, first_step, gaps


def main_blocks(folder, output, count):
    model = load(folder)
    tokens, first_step, gaps = block_diffusion(model, PROMPT, count)
    record = {
        "model_type": model.root["model_type"],
        "prompt": PROMPT,
        "tokens": tokens,
        "first_step_logits": [[float("%.7g" % v) for v in row] for row in first_step],
        "smallest_gaps": {k: float("%.4g" % v) for k, v in gaps.items()},
    }
    with open(output, "w") as f:
        json.dump(record, f, separators=(",", ":"))
        f.write("\n")


def main():
    folder, output = sys.argv[1], sys.argv[2]
    if len(sys.argv) == 5 and sys.argv[3] == "--long":
        return main_long(folder, output, int(sys.argv[4]))
    if len(sys.argv) == 5 and sys.argv[3] == "--blocks":
        return main_blocks(folder, output, int(sys.argv[4]))
    model = load(folder)
    logits = model.logits(PROMPT)
    tokens = list(PROMPT)
    margins = []
    for _ in range(GREEDY_STEPS):
        last = model.logits(tokens)[-1]
        order = np.argsort(last)
        margins.append(float(last[order[-1]] - last[order[-2]]))
        tokens.append(int(order[-1]))
    record = {
        "model_type": model.root["model_type"],
        "prompt": PROMPT,
        "logits": [[float("%.7g" % v) for v in row] for row in logits],
        "greedy": tokens[len(PROMPT):],
        "smallest_margin": float("%.4g" % min(margins)),
    }
    with open(output, "w") as f:
        json.dump(record, f, separators=(",", ":"))
        f.write("\n")


if __name__ == "__main__":
    main()
