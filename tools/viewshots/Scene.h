#pragma once

#include "DesignSystem/DynamicColor.h"

#include <QList>
#include <QSize>
#include <QString>
#include <QWidget>
#include <functional>

// One named scene: a view in a given state, built fresh for every appearance and chat text size.
struct Scene {
    QString name;
    QSize size;                      // the window's size; the PNG has this size at scale 1
    std::function<QWidget*()> build; // a top-level widget holding the view; the tool owns it
};

namespace Scenes {

// Adds a scene at start-up; scene files call it from a static initialiser:
//     const bool registered = Scenes::add({"name", {400, 300}, [] { return new MyView; }});
bool add(Scene scene);
const QList<Scene>& all();

} // namespace Scenes
