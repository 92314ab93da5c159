#include "Scene.h"

namespace Scenes {

namespace {

QList<Scene>& registry() {
    static QList<Scene> scenes;
    return scenes;
}

} // namespace

bool add(Scene scene) {
    registry().append(std::move(scene));
    return true;
}

const QList<Scene>& all() {
    return registry();
}

} // namespace Scenes
