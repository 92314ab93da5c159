#pragma once

#include <QMarginsF>
#include <QRectF>

class QPainter;

// The one shadow of floating elements (OrvikTheme.shadowColor, blur radius 12, 2 px down),
// painted behind a rounded shape from a cached, pre-blurred image instead of a graphics effect,
// which would re-render the element's subtree on every repaint and rule out any other effect.
void paintFloatingShadow(QPainter& painter, const QRectF& shape, double cornerRadius);

// The room the shadow needs around its shape, so a widget can keep it free of neighbours.
QMarginsF floatingShadowMargins();
