// Renders every scene (or those named) to <out>/<scene>_<light|dark>_<small|default|large>.png.
//
//     orvik-viewshots --out DIR [--list] [scene…]
//
// --list prints "name width height" per scene and renders nothing. A scene smaller than its view's
// minimum size fails. The application folder is a temporary one, so nothing of the user's is read
// or changed.
#include "DesignSystem/Motion.h"
#include "DesignSystem/OrvikTheme.h"
#include "DesignSystem/ThemeStore.h"
#include "DesignSystem/WindowAppearance.h"
#include "Scene.h"
#include "Services/AppDirectory.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFontDatabase>
#include <QImage>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTextStream>
#include <clocale>
#include <cstdio>
#include <memory>

namespace {

// Turns registered scenes into picture files. After redirecting the application folder and reading
// the arguments, main goes through the chosen scenes, three font sizes and two appearances, which
// makes six pictures per scene. The font size is set globally before render() builds a new window,
// forces its appearance, lets its events settle and saves what it grabs. A failed picture is
// counted and the run goes on; the exit code is 1 if there was such a failure and 2 if the run
// could not start.
struct FontStep {
    const char* name;
    double size;
};

// The names become part of the file names; the sizes come from ThemeStore, so the pictures cover
// both ends of the allowed range.
constexpr FontStep kFontSteps[] = {
    {"small", ThemeStore::minimumChatFontSize},
    {"default", ThemeStore::defaultChatFontSize},
    {"large", ThemeStore::maximumChatFontSize},
};

// Several passes are needed because handling one event, such as a layout request, can post others.
// Each pass takes up to 20 ms, so the five add up to about 100 ms at most.
void settle() {
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

// Builds the scene anew for each picture and destroys it on return, so no state passes from one
// picture to the next. Returns false if the scene is too small or the file cannot be saved.
bool render(const Scene& scene, Appearance appearance, const QString& path) {
    std::unique_ptr<QWidget> window(scene.build());
    WindowAppearance::forceAppearance(window.get(), appearance);
    // A scene smaller than its view's minimum would be drawn cramped or cut off.
    const QSize minimum = window->minimumSizeHint();
    if (minimum.width() > scene.size.width() || minimum.height() > scene.size.height()) {
        std::fprintf(stderr, "viewshots: %s needs at least %dx%d, its scene is %dx%d\n",
                     qPrintable(scene.name), minimum.width(), minimum.height(), scene.size.width(),
                     scene.size.height());
        return false;
    }
    window->setAutoFillBackground(true);
    window->setFixedSize(scene.size);
    window->show();
    settle();
    const QImage image = window->grab().toImage();
    window->hide();
    // The image is measured in device pixels: at a ratio of 2, a 600x300 scene should come out as
    // 1200x600. A mismatch is reported, but the picture is still saved.
    if (image.size() != scene.size * image.devicePixelRatio()) {
        std::fprintf(stderr, "viewshots: %s came out %dx%d\n", qPrintable(scene.name), image.width(),
                     image.height());
    }
    return image.save(path, "PNG");
}

} // namespace

int main(int argc, char** argv) {
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    // Has to follow the QApplication constructor, which on Unix sets the C locale from the
    // environment; a decimal comma could otherwise reach C number formatting and parsing.
    std::setlocale(LC_NUMERIC, "C");

    // The folder is deleted when this object goes out of scope, so it must outlive every scene.
    QTemporaryDir appFolder(QDir::tempPath() + QStringLiteral("/orvik-viewshots-XXXXXX"));
    if (!appFolder.isValid())
        return 2;
    // Must come before any scene is built: scene constructors and destructors delete the whole
    // folder that AppDirectory::path() names.
    AppDirectory::setPathForTesting(appFolder.filePath(QStringLiteral("OrvikLocal")));

    QStringList args = app.arguments().mid(1);
    QString out;
    bool list = false;
    QStringList wanted;
    for (qsizetype i = 0; i < args.size(); ++i) {
        // As the last argument, --out has no value and falls through to the scene names; out then
        // stays empty and the usage text follows.
        if (args[i] == QLatin1String("--out") && i + 1 < args.size())
            out = args[++i];
        else if (args[i] == QLatin1String("--list"))
            list = true;
        else
            wanted.append(args[i]);
    }

    QTextStream stdoutStream(stdout);
    // Handled before the check of out, so listing needs no output folder.
    if (list) {
        for (const Scene& scene : Scenes::all())
            stdoutStream << scene.name << ' ' << scene.size.width() << ' ' << scene.size.height() << '\n';
        return 0;
    }
    if (out.isEmpty()) {
        std::fprintf(stderr, "usage: orvik-viewshots --out DIR [--list] [scene…]\n");
        return 2;
    }
    if (!QDir().mkpath(out)) {
        std::fprintf(stderr, "viewshots: cannot create %s\n", qPrintable(out));
        return 2;
    }

    // The fonts are the application's own choice (FontResolution), so the pictures show what users see.
    std::fprintf(stderr, "viewshots: text in %s, code in %s\n", qPrintable(OrvikTheme::textFamily()),
                 qPrintable(OrvikTheme::monospacedFamily()));
    // With animations off, a grab does not catch a transition halfway.
    Motion::setEnabled(false);
    WindowAppearance::shared().install();

    int failures = 0;
    int rendered = 0;
    for (const Scene& scene : Scenes::all()) {
        if (!wanted.isEmpty() && !wanted.contains(scene.name))
            continue;
        for (const FontStep& step : kFontSteps) {
            ThemeStore::shared().setChatFontSize(step.size);
            for (Appearance appearance : {Appearance::light, Appearance::dark}) {
                // With out "shots", this gives for example shots/quickchat-empty_dark_large.png.
                // Passing all parts to one arg() call replaces them in a single pass, so a "%1"
                // inside a path is not taken for a placeholder.
                const QString file = QStringLiteral("%1/%2_%3_%4.png")
                                         .arg(out, scene.name,
                                              appearance == Appearance::dark ? QStringLiteral("dark")
                                                                             : QStringLiteral("light"),
                                              QString::fromLatin1(step.name));
                if (render(scene, appearance, file)) {
                    ++rendered;
                } else {
                    ++failures;
                    std::fprintf(stderr, "viewshots: no picture for %s\n", qPrintable(file));
                }
            }
        }
    }
    stdoutStream << "viewshots: " << rendered << " pictures in " << out << '\n';
    return failures ? 1 : 0;
}
