#pragma once

class QWidget;

// Draws a widget and its children at an opacity below 1 through a temporary effect, which goes
// again once the widget is opaque (an effect costs a redraw into a pixmap on every paint).
void setWidgetOpacity(QWidget* widget, double opacity);
