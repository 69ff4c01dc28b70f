// The program's start-up and shutdown around the engine and the main window.
#pragma once

#include <QIcon>
#include <exception>

#include "engine/cef.h"

// The engine switches, added in every process whatever its type.
void ApplyEngineSwitches(const CefString& processType, CefRefPtr<CefCommandLine> commandLine);
// Declares the scheme `local` in every process.
void RegisterLocalScheme(CefRefPtr<CefSchemeRegistrar> registrar);

// What the program does before its main code: the run-long objects.
void InitializeModule();
void FinalizeModule();
// The main code's settings, in their order.
void ConfigureEngine(int argc, char** argv);
// The process's arguments as the engine and Qt get them: without the ones that
// would crash the client or undo the engine's switches (a helper's role switch,
// "--", a Qt option missing its value).
CefMainArgs SafeArguments(int argc, char** argv);
// The index of the first argument that is neither the program's, Qt's nor the engine's
// (an option none of them has, or an operand); -1 when there is none.
int UnknownArgument(int argc, char** argv);
// The program's icon in every size built into it, 16 to 256 px.
QIcon ApplicationIcon();
// Why the profile folder cannot be used (made when missing), or empty.
QString ProfileProblem(const QString& path);

// The last-chance report of an error that ended the run: its text.
QString LastChanceReportText(const std::exception& error);
// Shows it (message box when a display is there, always standard error).
void ShowLastChanceReport(const std::exception& error);

// The whole run; returns the exit code.
int RunClient(int argc, char** argv);
