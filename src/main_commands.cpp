// Test and help commands.
#include "main.h"

void TMainForm::actGetSourceExecute(QObject*) {}
void TMainForm::actGetTextExecute(QObject*) {}
void TMainForm::actZoomInExecute(QObject*) {}
void TMainForm::actZoomOutExecute(QObject*) {}
void TMainForm::actZoomResetExecute(QObject*) {}
void TMainForm::actExecuteJSExecute(QObject*) {}
void TMainForm::actDomExecute(QObject*) {}
void TMainForm::actFileSchemeExecute(QObject*) {}
void TMainForm::actPrintExecute(QObject*) {}
void TMainForm::actDocExecute(QObject*) {}
void TMainForm::actGroupExecute(QObject*) {}
