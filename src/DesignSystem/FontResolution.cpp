#include "DesignSystem/FontResolution.h"

#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QStringList>

#if defined(ORVIK_HAS_FONTCONFIG)
#include <fontconfig/fontconfig.h>
#endif

namespace FontResolution {

namespace {

// Qt's font database lists a variable font's named instances, not the font itself; fontconfig
// says whether a family has a variable face.
bool isVariable([[maybe_unused]] const QString& family) {
#if defined(ORVIK_HAS_FONTCONFIG)
    const QByteArray name = family.toUtf8();
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.constData()));
    FcPatternAddBool(pattern, FC_VARIABLE, FcTrue);
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_VARIABLE, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
    const bool variable = fonts && fonts->nfont > 0;
    if (fonts)
        FcFontSetDestroy(fonts);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return variable;
#else
    return false;
#endif
}

} // namespace

bool hasThemeWeights(const Faces& faces) {
    return faces.variable ||
           (faces.weights.contains(QFont::Medium) && faces.weights.contains(QFont::DemiBold));
}

QString textFamily(const QString& desktop, const Faces& desktopFaces, const QString& fallback,
                   const Faces& fallbackFaces) {
    if (hasThemeWeights(desktopFaces) || desktop == fallback)
        return desktop;
    if (!fallbackFaces.weights.isEmpty() || fallbackFaces.variable)
        return fallback;
    return desktop;
}

Faces facesOf(const QString& family) {
    Faces faces;
    if (!QFontDatabase::hasFamily(family))
        return faces;
    for (const QString& style : QFontDatabase::styles(family)) {
        const int weight = QFontDatabase::weight(family, style);
        if (weight >= 0 && !faces.weights.contains(weight))
            faces.weights.append(weight);
    }
    faces.variable = isVariable(family);
    return faces;
}

QString resolveTextFamily() {
    // The resolved family, never an alias such as "Sans Serif": an emoji fallback after an alias
    // would become the main font.
    const QString desktop = QFontInfo(QFontDatabase::systemFont(QFontDatabase::GeneralFont)).family();
    const QString fallback = QString::fromLatin1(fallbackFamily);
    return textFamily(desktop, facesOf(desktop), fallback, facesOf(fallback));
}

QString resolveMonospacedFamily() {
    const QString desktop = QFontInfo(QFontDatabase::systemFont(QFontDatabase::FixedFont)).family();
    if (QFontDatabase::isFixedPitch(desktop))
        return desktop;
    // A platform without a fixed font of its own (the offscreen one) hands its text font here.
    for (const QString& family : {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Sans Mono")})
        if (QFontDatabase::hasFamily(family) && QFontDatabase::isFixedPitch(family))
            return family;
    const QStringList families = QFontDatabase::families();
    for (const QString& family : families)
        if (QFontDatabase::isFixedPitch(family))
            return family;
    return desktop;
}

} // namespace FontResolution
