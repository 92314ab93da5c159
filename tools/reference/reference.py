#!/usr/bin/python3
"""An independent numpy forward pass over a model folder in the MLX layout.

Reads config.json and the safetensors weights, dequantizes them, runs the decoder in float64
over a fixed prompt and writes the logits of every prompt position and 32 greedy tokens as JSON.

    reference.py MODEL_FOLDER OUTPUT.json
"""
import json
import math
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


def matrix(weights, config, module):
    """The float matrix of a module: [rows, cols], or [experts, rows, cols] when stacked."""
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


def route(logits, c, softmax_of_chosen=False):
    """The chosen experts of each token and their weights; ties go to the lower index."""
    k = c["num_experts_per_tok"]
    if softmax_of_chosen:
        chosen = np.argsort(-logits, axis=-1, kind="stable")[:, :k]
        top = np.take_along_axis(logits, chosen, axis=-1)
        weights = np.exp(top - top.max(axis=-1, keepdims=True))
        return chosen, weights / weights.sum(axis=-1, keepdims=True)
    probs = np.exp(logits - logits.max(axis=-1, keepdims=True))
    probs /= probs.sum(axis=-1, keepdims=True)
    chosen = np.argsort(-probs, axis=-1, kind="stable")[:, :k]
    weights = np.take_along_axis(probs, chosen, axis=-1)
    if c.get("norm_topk_prob", False):
        weights /= weights.sum(axis=-1, keepdims=True)
    return chosen, weights


def moe_layers(c, t):
    """Which layers route through experts."""
    if t == "gpt_oss":
        return set(range(c["num_hidden_layers"]))
    if t != "qwen3_moe":
        return set()
    step = c.get("decoder_sparse_step", 1)
    dense = set(c.get("mlp_only_layers", []))
    return {i for i in range(c["num_hidden_layers"]) if (i + 1) % step == 0 and i not in dense}


def inverse_frequencies(theta, dim, scaling):
    freqs = 1.0 / theta ** (np.arange(0, dim, 2, dtype=np.float64) / dim)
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


class Model:
    def __init__(self, folder):
        with open(os.path.join(folder, "config.json")) as f:
            self.root = json.load(f)
        c = self.root.get("text_config", self.root)
        t = self.root["model_type"]
        self.gemma = t in ("gemma3", "gemma3_text")
        w = read_weights(folder)
        prefix = next(p for p in ("language_model.model.", "model.language_model.", "model.")
                      if p + "embed_tokens.weight" in w)
        self.h = c["hidden_size"]
        self.heads = c["num_attention_heads"]
        self.kv = c.get("num_key_value_heads", self.heads)
        self.hd = c.get("head_dim", self.h // self.heads)
        self.layers_n = c["num_hidden_layers"]
        self.eps = c.get("rms_norm_eps", 1e-6 if self.gemma else 1e-5)
        self.qk_norm = t in ("qwen3", "qwen3_moe") or self.gemma
        self.c = c
        sparse = moe_layers(c, t)
        self.gpt_oss = t == "gpt_oss"
        bias = t in ("qwen2", "gpt_oss")
        get = lambda m: matrix(w, self.root, m)
        self.embed = get(prefix + "embed_tokens")
        plus = 1.0 if self.gemma else 0.0
        self.layers = []
        for i in range(self.layers_n):
            p = f"{prefix}layers.{i}."
            router, stacked = ("mlp.router", "mlp.experts") if self.gpt_oss else ("mlp.gate", "mlp.switch_mlp")
            mlp = (("router", router), ("gate", stacked + ".gate_proj"), ("up", stacked + ".up_proj"),
                   ("down", stacked + ".down_proj")) if i in sparse else (
                       ("gate", "mlp.gate_proj"), ("up", "mlp.up_proj"), ("down", "mlp.down_proj"))
            L = {k: get(p + m) for k, m in (("q", "self_attn.q_proj"), ("k", "self_attn.k_proj"),
                                             ("v", "self_attn.v_proj"), ("o", "self_attn.o_proj")) + mlp}
            for k in ("q", "k", "v"):
                L[k + "b"] = w[p + f"self_attn.{k}_proj.bias"] if bias else None
            L["ob"] = w[p + "self_attn.o_proj.bias"] if self.gpt_oss else 0
            L["sinks"] = w[p + "self_attn.sinks"] if self.gpt_oss else None
            if self.gpt_oss:
                for k in ("router", "gate", "up", "down"):
                    module = router if k == "router" else f"{stacked}.{k}_proj"
                    L[k + "b"] = w[p + module + ".bias"]
            norms = ["input_layernorm", "post_attention_layernorm"]
            if self.gemma:
                norms += ["pre_feedforward_layernorm", "post_feedforward_layernorm"]
            for n in norms:
                L[n] = w[p + n + ".weight"] + plus
            if self.qk_norm:
                L["q_norm"] = w[p + "self_attn.q_norm.weight"] + plus
                L["k_norm"] = w[p + "self_attn.k_norm.weight"] + plus
            self.layers.append(L)
        self.norm = w[prefix + "norm.weight"] + plus
        outer = prefix[:-len("model.")]
        self.head = get(outer + "lm_head") if outer + "lm_head.weight" in w else self.embed

        theta = c.get("rope_theta", 1e6 if self.gemma else 1e4)
        scaling = c.get("rope_scaling")
        self.global_freqs = inverse_frequencies(theta, self.hd, scaling)
        self.global_scale = 1.0 / scaling["factor"] if scaling and scaling.get("rope_type") == "linear" else 1.0
        self.magnitude = 1.0
        if scaling and scaling.get("rope_type") == "yarn":
            self.magnitude = 0.1 * math.log(scaling["factor"]) + 1
        self.local_freqs = inverse_frequencies(c.get("rope_local_base_freq", 1e4), self.hd, None)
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
        elif self.gpt_oss:
            self.window = c.get("sliding_window", 128)
            types = c.get("layer_types") or ["sliding_attention", "full_attention"] * (self.layers_n // 2)
            self.sliding = [x == "sliding_attention" for x in types]
            self.local_freqs = self.global_freqs
            self.scale = self.hd ** -0.5
        elif t == "mistral" and c.get("sliding_window"):
            self.window = c["sliding_window"]
            self.sliding = [True] * self.layers_n
            self.local_freqs = self.global_freqs
            self.scale = self.hd ** -0.5
        else:
            self.scale = self.hd ** -0.5

    def rms(self, x, w):
        return x / np.sqrt((x * x).mean(axis=-1, keepdims=True) + self.eps) * w

    def rope(self, x, freqs, scale):
        # x: [tokens, heads, hd]; rotates the two halves of each head.
        n = x.shape[0]
        angles = (np.arange(n, dtype=np.float64) * scale)[:, None] * freqs[None, :]
        cos, sin = np.cos(angles)[:, None, :] * self.magnitude, np.sin(angles)[:, None, :] * self.magnitude
        half = self.hd // 2
        a, b = x[..., :half], x[..., half:]
        return np.concatenate([a * cos - b * sin, b * cos + a * sin], axis=-1)

    def act(self, g):
        if self.gemma:
            return 0.5 * g * (1 + np.tanh(math.sqrt(2 / math.pi) * (g + 0.044715 * g ** 3)))
        return g / (1 + np.exp(-g))

    def experts(self, h, L):
        if not self.gpt_oss:
            chosen, weights = route(h @ L["router"].T, self.c)
            out = np.zeros_like(h)
            for t in range(h.shape[0]):
                for e, w in zip(chosen[t], weights[t]):
                    g = self.act(h[t] @ L["gate"][e].T) * (h[t] @ L["up"][e].T)
                    out[t] += w * (g @ L["down"][e].T)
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

    def logits(self, tokens):
        n = len(tokens)
        x = self.embed[tokens]
        if self.gemma:
            x = x * math.sqrt(self.h)
        for i, L in enumerate(self.layers):
            h = self.rms(x, L["input_layernorm"])
            q, k, v = (h @ L[m].T + (L[m + "b"] if L[m + "b"] is not None else 0) for m in ("q", "k", "v"))
            q = q.reshape(n, self.heads, self.hd)
            k = k.reshape(n, self.kv, self.hd)
            v = v.reshape(n, self.kv, self.hd)
            if self.qk_norm:
                q = self.rms(q, L["q_norm"])
                k = self.rms(k, L["k_norm"])
            if self.use_rope[i]:
                freqs = self.local_freqs if self.sliding[i] else self.global_freqs
                scale = 1.0 if self.sliding[i] else self.global_scale
                q = self.rope(q, freqs, scale)
                k = self.rope(k, freqs, scale)
            rep = self.heads // self.kv
            k = np.repeat(k, rep, axis=1)
            v = np.repeat(v, rep, axis=1)
            scores = np.einsum("qhd,khd->hqk", q, k) * self.scale
            qi = np.arange(n)[:, None]
            ki = np.arange(n)[None, :]
            allowed = ki <= qi
            if self.sliding[i]:
                allowed &= ki > qi - self.window
            scores = np.where(allowed[None], scores, -np.inf)
            top = scores.max(axis=-1, keepdims=True)
            scores = np.exp(scores - top)
            total = scores.sum(axis=-1, keepdims=True)
            if L["sinks"] is not None:
                total = total + np.exp(L["sinks"][:, None, None] - top)
            scores /= total
            out = np.einsum("hqk,khd->qhd", scores, v).reshape(n, self.heads * self.hd)
            o = out @ L["o"].T + L["ob"]
            if self.gemma:
                o = self.rms(o, L["post_attention_layernorm"])
            x = x + o
            h = self.rms(x, L["pre_feedforward_layernorm"] if self.gemma else L["post_attention_layernorm"])
            d = self.experts(h, L) if "router" in L else (self.act(h @ L["gate"].T) * (h @ L["up"].T)) @ L["down"].T
            if self.gemma:
                d = self.rms(d, L["post_feedforward_layernorm"])
            x = x + d
        return self.rms(x, self.norm) @ self.head.T


def main():
    folder, output = sys.argv[1], sys.argv[2]
    model = Model(folder)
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
