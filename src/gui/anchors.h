// Children placed at fixed positions that keep their distances to the edges
// named in their dynamic property "anchors" ("left,top,right" and the like)
// when their container is resized. Without the property: left and top.
#pragma once

#include <QSize>

class QWidget;

// `designed`: the container's size for which the children's geometry was laid out.
void KeepAnchors(QWidget* container, QSize designed);
