/*
 * Builds and destroys a QWidget subclass, handing the parent to Qt.
 */
#include "url_wnd.h"

TUrl_F::TUrl_F(QWidget* parent) : QWidget(parent) {}
TUrl_F::~TUrl_F() = default;
