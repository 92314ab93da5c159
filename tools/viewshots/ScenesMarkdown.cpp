// Scenes of rendered Markdown: an answer with every kind of block, and a long reply's prose blocks and
// its code blocks with a table as an answer bubble shows them.
#include "DesignSystem/OrvikTheme.h"
#include "Scene.h"
#include "Views/Markdown/MarkdownText.h"

#include <QPainter>
#include <QVBoxLayout>

namespace {

// An answer bubble's surface around the text, with the bubble's padding and outline.
class Bubble : public QWidget {
public:
    explicit Bubble(const QString& markdown) : m_text(new MarkdownText(this)) {
        m_text->setTextSelectable(true);
        m_text->setMarkdown(markdown);
    }

protected:
    void resizeEvent(QResizeEvent*) override {
        const int width = std::min(654, this->width() - 2 * kMargin) - 2 * kPadding;
        m_text->setGeometry(kMargin + kPadding, kMargin + kPadding, width, m_text->heightForWidth(width));
    }
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), OrvikTheme::background.resolve(this));
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF bubble(kMargin + 0.25, kMargin + 0.25, m_text->width() + 2 * kPadding - 0.5,
                            m_text->height() + 2 * kPadding - 0.5);
        p.setPen(QPen(OrvikTheme::border.resolve(this), 0.5));
        p.setBrush(OrvikTheme::surface.resolve(this));
        p.drawRoundedRect(bubble, OrvikTheme::Radius::bubble, OrvikTheme::Radius::bubble);
    }

private:
    static constexpr int kMargin = 20;
    static constexpr int kPadding = 12;
    MarkdownText* m_text;
};

const char* const kProse = R"(# Running a model on your own machine

Local models keep every **prompt** and *answer* on the computer. The runtime maps the weights with
`mmap`, so loading a 4-bit model of 4 billion parameters takes ~~minutes~~ seconds. Read
[the model card](https://huggingface.co/mlx-community) before you pick one, and note that \*stars\*
written with backslashes stay literal.

## What you need

1. A model folder with `config.json` and the `.safetensors` files
2. Enough memory: the weights, the cache of keys and values, and some room for the
   activations of the longest prompt
3. A few minutes for the download

- Smaller models answer faster
- Quantized weights trade a little quality for a lot of memory, which on a laptop is usually the
  better side of the bargain
- [ ] Check the licence

> The context window is a limit of the model, not of the application.
>
> Longer prompts use more memory.

---

### Next steps

Open the library, pick a model and start a chat.)";

const char* const kCode = R"(## Loading the weights

```python title="load.py"
# read the quantized weights of one layer
def load_layer(path, bits=4):
    if not path.endswith('.safetensors'):
        return None  # nothing to do
    scale = 1.5e-3 * 0x10
    return open(path, "rb").read()
```

| Model | Size | Fits in 16 GB |
|---|---:|---|
| Qwen3 4B (4-bit) | 2.3 GB | yes |
| Llama 3.1 8B (4-bit) | 4.5 GB | yes |
| Mistral Small 24B | 13.3 GB | tight |

```
$ orvik --poc ~/Models/qwen3 "Hello"
--verbose prints every step, and a line long enough to run past the right edge of the block scrolls sideways
```)";

const char* const kAnswer = R"(# Sorting in Python

Python's built-in **`sorted()`** returns a *new* list; `list.sort()` sorts in place. See the
[documentation](https://docs.python.org/3/howto/sorting.html) for details -- it's short...

## Key functions

- `key=len` sorts by length
- `key=str.lower` ignores case
  - nested items keep their indent
- [x] stable: equal keys keep their order

1. Decide on the key
2. Call `sorted(items, key=...)`

> Tip: `reverse=True` flips the order without a second pass.

```python
def by_length(words):
    # shortest first, then alphabetical
    return sorted(words, key=lambda w: (len(w), w))

print(by_length(["pear", "fig", "apple"]))  # 3 words
```

| Method | In place | Returns |
|---|---|---|
| `sorted()` | no | new list |
| `list.sort()` | yes | `None` |

<img src="/etc/hostname"> stays text, and ~~struck~~ text is struck.)";

const char* const kSteps = R"(## Building it

1. Install the tools:

   ```sh
   sudo apt install cmake ninja-build
   ```
2. Configure, then build:
   - `cmake -B build -G Ninja`
   - `cmake --build build`

   The first build takes a few minutes.
3. Check the result

> **Before you start**
> - [x] a C++20 compiler
> - [ ] 8 GB of free disk
>
> > Older systems may need a newer CMake.

- [x] Done
- [ ] Not yet

```a-language-label-long-enough-to-run-into-the-copy-button-of-its-block
plain text
```)";

QWidget* answerScene() {
    auto* window = new QWidget;
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(24, 20, 24, 20);
    column->addWidget(new MarkdownText(QString::fromUtf8(kAnswer)));
    column->addStretch();
    return window;
}

const bool registered = Scenes::add({QStringLiteral("markdown-answer"), {720, 900}, answerScene}) &&
                        Scenes::add({QStringLiteral("markdown-reply"),
                                     {700, 760},
                                     [] {
                                         return new Bubble(QString::fromUtf8(kProse));
                                     }}) &&
                        Scenes::add({QStringLiteral("markdown-nested"),
                                     {700, 700},
                                     [] {
                                         return new Bubble(QString::fromUtf8(kSteps));
                                     }}) &&
                        Scenes::add({QStringLiteral("markdown-code"), {700, 640}, [] {
                                         return new Bubble(QString::fromUtf8(kCode));
                                     }});

} // namespace
