#pragma once

// Which family the application's text is drawn in. The theme asks for regular, medium (500) and
// semibold (600) text; a desktop font without those faces would draw medium as regular and
// semibold as bold, so such a font gives way to Inter, which has every weight.

#include <QList>
#include <QString>

namespace FontResolution {

// The faces a family has: the weights of its styles, and whether it is a variable font (which
// draws any weight).
struct Faces {
    QList<int> weights;
    bool variable = false;
};

inline constexpr const char* fallbackFamily = "Inter";

// Whether a family draws every weight the theme uses.
bool hasThemeWeights(const Faces& faces);

// The text family: the desktop's when it has the theme's weights, else the fallback when it is
// installed, else the desktop's after all.
QString textFamily(const QString& desktop, const Faces& desktopFaces, const QString& fallback,
                   const Faces& fallbackFaces);

// What the font database knows of a family (no faces for a family that is not installed).
Faces facesOf(const QString& family);

// The desktop's text font resolved to a family (never an alias), then the rule above.
QString resolveTextFamily();
// The desktop's fixed-pitch font, resolved to a family.
QString resolveMonospacedFamily();

} // namespace FontResolution
