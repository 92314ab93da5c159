// Records what the reference's normalizers, pre-tokenizers and decoders make of a set of inputs,
// and what small made-up tokenizers encode, for runtime/tests/tokenizer_components_test.cpp.
//   node tools/tokenizer-goldens/components.mjs [node_modules folder] [output folder]
import fs from "fs";
import path from "path";
import { pathToFileURL } from "url";

const modules = process.argv[2] ?? path.join(process.env.HOME, ".cache/orvik-local/npm/node_modules");
const outDir = process.argv[3] ?? path.join(path.dirname(new URL(import.meta.url).pathname), "../../runtime/tests/data/tokenizer");
const { Tokenizer } = await import(pathToFileURL(path.join(modules, "@huggingface/tokenizers/dist/tokenizers.mjs")).href);

const texts = ["Hello  world!", "  a1b22c333 ", "don't stop—go.", "é e\u0301 ﬁ Ⅻ", "x\n\ny\t z", "你好,世界 ok", "ÀB ΣΑΣ İ", "a__b--c", ""];
const tokenLists = [
  ["Hello", "Ġworld", "!"], ["ĠĠa", "Ċ", "Ġ"], ["▁Hello", "▁", "world"], ["<0xE2>", "<0x82>", "<0xAC>", "x"],
  ["<0xE2>", "<0x82>", "y"], ["▁▁a", "▁b▁"], ["un", "##aff", "##able", "!"], ["hel", "lo</w>", "wor", "ld</w>"], ["ðŁĺ", "Ģ"],
];

const normalizers = [
  { type: "NFC" }, { type: "NFD" }, { type: "NFKC" }, { type: "NFKD" }, { type: "Lowercase" },
  { type: "Strip", strip_left: true, strip_right: false }, { type: "Strip", strip_left: true, strip_right: true },
  { type: "Sequence", normalizers: [{ type: "NFD" }, { type: "StripAccents" }] },
  { type: "Replace", pattern: { String: " " }, content: "▁" }, { type: "Replace", pattern: { Regex: "\\s+" }, content: " " },
  { type: "Prepend", prepend: "▁" },
  { type: "BertNormalizer", clean_text: true, handle_chinese_chars: true, strip_accents: null, lowercase: true },
  { type: "Sequence", normalizers: [{ type: "Prepend", prepend: "▁" }, { type: "Replace", pattern: { String: " " }, content: "▁" }] },
];

// Only the pre-tokenizers the reference implements in full; the split behaviours, inverted and
// literal patterns, Metaspace and Punctuation are checked against hand-made cases in the test.
const preTokenizers = [
  { type: "ByteLevel", add_prefix_space: true, use_regex: true, trim_offsets: true },
  { type: "ByteLevel", add_prefix_space: false, use_regex: false },
  { type: "Split", pattern: { Regex: "\\s+" }, behavior: "Removed", invert: false },
  { type: "Split", pattern: { Regex: "\\s+|\\d" }, behavior: "Isolated", invert: false },
  { type: "Digits", individual_digits: true }, { type: "Digits", individual_digits: false },
  { type: "WhitespaceSplit" }, { type: "BertPreTokenizer" },
  { type: "Sequence", pretokenizers: [{ type: "WhitespaceSplit" }, { type: "Digits", individual_digits: true }] },
];

const decoders = [
  { type: "ByteLevel" }, { type: "Metaspace", replacement: "▁", prepend_scheme: "always", split: true },
  { type: "ByteFallback" }, { type: "Fuse" }, { type: "Strip", content: " ", start: 1, stop: 0 },
  { type: "Strip", content: "▁", start: 2, stop: 1 },
  { type: "Replace", pattern: { String: "▁" }, content: " " }, { type: "WordPiece", prefix: "##", cleanup: true },
  { type: "BPEDecoder", suffix: "</w>" },
  { type: "Sequence", decoders: [{ type: "Replace", pattern: { String: "▁" }, content: " " }, { type: "ByteFallback" }, { type: "Fuse" }, { type: "Strip", content: " ", start: 1, stop: 0 }] },
];

// A tokenizer with only the component under test around a one-word model.
function host(parts) {
  return new Tokenizer({ version: "1.0", added_tokens: [], normalizer: null, pre_tokenizer: null, post_processor: null, decoder: null,
    model: { type: "WordLevel", vocab: { "[UNK]": 0 }, unk_token: "[UNK]" }, ...parts }, {});
}

// Where the reference departs from the canonical tokenizers library, the expectation is the
// library's: Prepend leaves an empty text empty; ByteFallback turns each byte of a broken
// sequence into its own U+FFFD; ByteLevel passes a token outside its alphabet through whole.
const corrected = (json, input, output) => {
  if (json.type === "Prepend" && input === "") return "";
  if (json.type === "Sequence" && json.normalizers?.[0]?.type === "Prepend" && input === "") return "";
  const invalidGroup = JSON.stringify(input) === JSON.stringify(["<0xE2>", "<0x82>", "y"]);
  if (invalidGroup && (json.type === "ByteFallback" || json.decoders?.some((d) => d.type === "ByteFallback"))) return "\uFFFD\uFFFDy";
  if (json.type === "ByteLevel" && Array.isArray(input) && input.some((t) => t.includes("▁"))) return input.join("");
  return output;
};

const components = [];
const record = (kind, json, inputs, run) =>
  components.push({ kind, json, cases: inputs.map((input) => [input, corrected(json, input, run(input))]) });
for (const n of normalizers) record("normalizer", n, texts, (t) => host({ normalizer: n }).normalizer(t));
for (const p of preTokenizers) record("pre_tokenizer", p, texts, (t) => host({ pre_tokenizer: p }).pre_tokenizer(t));
for (const d of decoders) record("decoder", d, tokenLists, (l) => host({ decoder: d }).decoder.decode(l));

// Small whole tokenizers for what the parts do together.
const byteChars = (() => {
  const bs = [];
  for (let b = 0x21; b <= 0x7e; b++) bs.push(b);
  for (let b = 0xa1; b <= 0xac; b++) bs.push(b);
  for (let b = 0xae; b <= 0xff; b++) bs.push(b);
  const cs = [...bs];
  let n = 0;
  for (let b = 0; b < 256; b++) if (!bs.includes(b)) { bs.push(b); cs.push(256 + n++); }
  return cs.map((c) => String.fromCodePoint(c));
})();
const vocabOf = (tokens) => Object.fromEntries(tokens.map((t, i) => [t, i]));

const byteLevelVocab = [...byteChars, "he", "ll", "hell", "hello", "Ġw", "or", "Ġwor", "ld", "Ġworld", "Ġt", "Ġto", "Ġtok"];
const fixtures = {
  added: {
    tokenizer: {
      added_tokens: [
        { id: 300, content: "<s>", single_word: false, lstrip: false, rstrip: false, normalized: false, special: true },
        { id: 301, content: "</s>", single_word: false, lstrip: false, rstrip: false, normalized: false, special: true },
        { id: 302, content: "<sp>", single_word: false, lstrip: true, rstrip: true, normalized: false, special: true },
        { id: 303, content: "<think>", single_word: false, lstrip: false, rstrip: false, normalized: false, special: false },
        { id: 304, content: "tok", single_word: true, lstrip: false, rstrip: false, normalized: false, special: false },
        { id: 305, content: "<N>", single_word: false, lstrip: false, rstrip: false, normalized: true, special: false },
        { id: 306, content: "<s><s>", single_word: false, lstrip: false, rstrip: false, normalized: false, special: true },
      ],
      normalizer: { type: "Lowercase" },
      pre_tokenizer: { type: "ByteLevel", add_prefix_space: false, use_regex: true },
      post_processor: { type: "TemplateProcessing", single: [{ SpecialToken: { id: "<s>", type_id: 0 } }, { Sequence: { id: "A", type_id: 0 } }, { SpecialToken: { id: "</s>", type_id: 0 } }],
        pair: [], special_tokens: { "<s>": { id: "<s>", ids: [300], tokens: ["<s>"] }, "</s>": { id: "</s>", ids: [301], tokens: ["</s>"] } } },
      decoder: { type: "ByteLevel" },
      model: { type: "BPE", vocab: vocabOf(byteLevelVocab), merges: ["h e", "l l", "he ll", "hell o", "Ġ w", "o r", "Ġw or", "l d", "Ġwor ld", "Ġ t", "Ġt o", "Ġto k"] },
    },
    config: { bos_token: "<s>", eos_token: { content: "</s>", lstrip: false }, unk_token: null },
    texts: ["hello world", "Hello World", "<s>hello</s>", "a <sp> b", "a<sp>b", "  <sp>  x", "<think>hi</think>", "tok tokens mytok tok",
      "<N> <n>", "<s><s><s>", "<S>", "héllo 😀", ""],
  },
  sentencepiece: {
    tokenizer: {
      added_tokens: [
        { id: 0, content: "<unk>", single_word: false, lstrip: false, rstrip: false, normalized: false, special: true },
        { id: 1, content: "<s>", single_word: false, lstrip: false, rstrip: false, normalized: false, special: true },
        { id: 2, content: "</s>", single_word: false, lstrip: false, rstrip: false, normalized: false, special: true },
      ],
      normalizer: { type: "Sequence", normalizers: [{ type: "Prepend", prepend: "▁" }, { type: "Replace", pattern: { String: " " }, content: "▁" }] },
      pre_tokenizer: null,
      post_processor: { type: "TemplateProcessing", single: [{ SpecialToken: { id: "<s>", type_id: 0 } }, { Sequence: { id: "A", type_id: 0 } }],
        pair: [], special_tokens: { "<s>": { id: "<s>", ids: [1], tokens: ["<s>"] } } },
      decoder: decoders[decoders.length - 1],
      model: { type: "BPE", unk_token: "<unk>", fuse_unk: true, byte_fallback: true,
        vocab: vocabOf(["<unk>", "<s>", "</s>", ...Array.from({ length: 256 }, (_, i) => `<0x${i.toString(16).toUpperCase().padStart(2, "0")}>`),
          "▁", "a", "b", "c", "h", "i", "▁h", "▁hi", "ab", "▁ab", "abc", "▁a"]),
        merges: [["▁", "h"], ["▁h", "i"], ["a", "b"], ["▁", "ab"], ["ab", "c"], ["▁", "a"]] },
    },
    config: { bos_token: "<s>", eos_token: "</s>", unk_token: "<unk>" },
    texts: ["hi", "hi abc", " hi", "abcabc", "é", "hi 😀 ab", "x", "hi</s>hi", "  ", ""],
  },
  unigram: {
    tokenizer: {
      added_tokens: [{ id: 0, content: "<unk>", single_word: false, lstrip: false, rstrip: false, normalized: false, special: true }],
      normalizer: { type: "NFKC" },
      pre_tokenizer: { type: "Metaspace", replacement: "▁", prepend_scheme: "always", split: true },
      decoder: { type: "Metaspace", replacement: "▁", prepend_scheme: "always", split: true },
      model: { type: "Unigram", unk_id: 0, byte_fallback: false,
        vocab: [["<unk>", 0], ["▁", -2], ["▁the", -3], ["▁th", -5], ["e", -4], ["t", -4.5], ["h", -4.5], ["▁a", -3.5], ["b", -5], ["c", -5],
          ["ab", -4], ["bc", -4.2], ["abc", -9], ["▁abc", -8.5], ["x", -6], ["fi", -6]] },
    },
    config: { unk_token: "<unk>" },
    texts: ["the", "the abc", "abcbc", "thé", "zzz the", "ﬁ", "a  b", ""],
  },
  wordpiece: {
    tokenizer: {
      added_tokens: [
        { id: 0, content: "[PAD]", single_word: false, lstrip: false, rstrip: false, normalized: false, special: true },
        { id: 1, content: "[UNK]", single_word: false, lstrip: false, rstrip: false, normalized: false, special: true },
        { id: 2, content: "[CLS]", single_word: false, lstrip: false, rstrip: false, normalized: false, special: true },
        { id: 3, content: "[SEP]", single_word: false, lstrip: false, rstrip: false, normalized: false, special: true },
      ],
      normalizer: { type: "BertNormalizer", clean_text: true, handle_chinese_chars: true, strip_accents: null, lowercase: true },
      pre_tokenizer: { type: "BertPreTokenizer" },
      post_processor: { type: "BertProcessing", sep: ["[SEP]", 3], cls: ["[CLS]", 2] },
      decoder: { type: "WordPiece", prefix: "##", cleanup: true },
      model: { type: "WordPiece", unk_token: "[UNK]", continuing_subword_prefix: "##", max_input_chars_per_word: 12,
        vocab: vocabOf(["[PAD]", "[UNK]", "[CLS]", "[SEP]", "un", "##aff", "##able", "aff", "able", "!", ",", "hello", "world", "##s", "你", "好", "cafe", "a", "##b"]) },
    },
    config: {},
    texts: ["Unaffable!", "hello, worlds", "Café", "你好", "abababababababab", "ab", "xyz", "hello [SEP] world", ""],
  },
};

// The reference ignores single_word and matches every added token after normalization; the
// canonical library matches a token flagged normalized:false on the text as given, and a
// single_word token only where no word character touches it.
const correctedCases = {
  added: {
    "tok tokens mytok tok": { i: [300, 304, 267, 68, 77, 82, 220, 76, 88, 83, 78, 74, 220, 304, 301] },
    "<S>": { i: [300, 27, 82, 29, 301], d: "<s><s></s>", s: "<s>" },
  },
};

const synthetic = [];
for (const [name, f] of Object.entries(fixtures)) {
  const json = { version: "1.0", truncation: null, padding: null, added_tokens: [], normalizer: null, pre_tokenizer: null,
    post_processor: null, decoder: null, ...f.tokenizer };
  const tokenizer = new Tokenizer(json, f.config);
  const cases = f.texts.map((text) => {
    const ids = tokenizer.encode(text).ids;
    const plain = tokenizer.encode(text, { add_special_tokens: false }).ids;
    const decode = (skip) => (ids.length ? tokenizer.decode(ids, { skip_special_tokens: skip, clean_up_tokenization_spaces: false }) : "");
    const c = { t: text, i: ids, p: plain, d: decode(false), s: decode(true) };
    const fix = correctedCases[name]?.[text];
    if (fix) Object.assign(c, fix, { p: fix.i.slice(1, -1) });
    return c;
  });
  synthetic.push({ name, tokenizer: json, config: f.config, cases });
}

const file = path.join(outDir, "components.json");
const lines = [...components, ...synthetic.map((s) => ({ kind: "tokenizer", ...s }))].map((c) => JSON.stringify(c));
fs.writeFileSync(file, "[\n" + lines.join(",\n") + "\n]\n");
console.log(`${file}: ${components.length} components, ${synthetic.length} tokenizers`);
