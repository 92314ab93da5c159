// Scenes of the Markdown renderer: a model's answer with every kind of block.
#include "Scene.h"
#include "Views/Chat/MarkdownText.h"

#include <QVBoxLayout>

namespace {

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

QWidget* answerScene() {
    auto* window = new QWidget;
    auto* column = new QVBoxLayout(window);
    column->setContentsMargins(24, 20, 24, 20);
    column->addWidget(new MarkdownText(QString::fromUtf8(kAnswer)));
    column->addStretch();
    return window;
}

const bool registered = Scenes::add({QStringLiteral("markdown-answer"), {720, 900}, answerScene});

} // namespace
