#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace {

const QString kTool = QStringLiteral(ORVIK_BINARY_DIR "/tools/viewshots/orvik-viewshots");

struct SceneSize {
    QString name;
    QSize size;
};

QList<SceneSize> listScenes() {
    QProcess tool;
    tool.start(kTool, {QStringLiteral("--list")});
    if (!tool.waitForFinished(60000) || tool.exitCode() != 0)
        return {};
    QList<SceneSize> scenes;
    for (const QByteArray& line : tool.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> parts = line.split(' ');
        if (parts.size() == 3)
            scenes.append({QString::fromUtf8(parts[0]), QSize(parts[1].toInt(), parts[2].toInt())});
    }
    return scenes;
}

// The share of pixels that differ clearly from the picture's corner (its window background).
double inkedShare(const QImage& image) {
    const QColor corner = image.pixelColor(0, 0);
    qint64 inked = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (qAbs(c.red() - corner.red()) + qAbs(c.green() - corner.green()) +
                    qAbs(c.blue() - corner.blue()) >
                30)
                ++inked;
        }
    return double(inked) / double(qint64(image.width()) * image.height());
}

} // namespace

TEST(Viewshots, EverySceneRendersAtItsSizeInBothAppearancesAndAllTextSizes) {
    const QList<SceneSize> scenes = listScenes();
    ASSERT_FALSE(scenes.isEmpty()) << "orvik-viewshots --list gave nothing";

    QTemporaryDir out;
    ASSERT_TRUE(out.isValid());
    QProcess tool;
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.start(kTool, {QStringLiteral("--out"), out.path()});
    ASSERT_TRUE(tool.waitForFinished(300000));
    ASSERT_EQ(tool.exitCode(), 0);

    for (const SceneSize& scene : scenes) {
        for (const char* step : {"small", "default", "large"}) {
            QImage light, dark;
            for (const char* appearance : {"light", "dark"}) {
                const QString file =
                    QStringLiteral("%1/%2_%3_%4.png")
                        .arg(out.path(), scene.name, QLatin1String(appearance), QLatin1String(step));
                SCOPED_TRACE(file.toStdString());
                QImage image(file);
                ASSERT_FALSE(image.isNull());
                EXPECT_EQ(image.size(), scene.size);
                // A sparse window (the compare window before its replies, in light) inks well
                // under 1 %; a picture that failed to render inks nothing.
                EXPECT_GT(inkedShare(image), 0.002) << "blank picture";
                (QLatin1String(appearance) == QLatin1String("light") ? light : dark) = image;
            }
            // The dark picture really is dark and the light one light.
            EXPECT_LT(dark.pixelColor(0, 0).lightness(), 64) << scene.name.toStdString();
            EXPECT_GT(light.pixelColor(0, 0).lightness(), 192) << scene.name.toStdString();
        }
    }
}
