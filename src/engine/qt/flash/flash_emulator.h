// The Flash emulator that stands in for a missing Flash plug-in: which player
// serves Flash content is decided once, at initialisation (flash_emulator.cpp);
// the other files of this folder each take one part of it.
#pragma once

#include <QString>
#include <QStringList>

class QUrl;
class QWebEngineDownloadItem;
class QWebEnginePage;
class QWebEngineProfile;
class QWebEngineUrlScheme;

namespace engine {

// Where pages find the emulator's packaged files: kFlashScheme://kFlashHost/.
constexpr char kFlashScheme[] = "karvesta-flash";
constexpr char kFlashHost[] = "ruffle";

// ---------------------------------------------------------------- flash_emulator.cpp

// The emulator plays Flash in this run: no loadable plug-in, and its files are there.
bool flashEmulatorReady();
// This module's file, empty when it cannot be told; the emulator's files and
// the plug-in probe live beside it.
QString moduleFile();

// ---------------------------------------------------------------- flash_plugin_probe.cpp

// Why the file is not a plug-in this process could load; empty when it is.
QString pluginProblem(const QString& path);

// ---------------------------------------------------------------- flash_emulator_files.cpp

QWebEngineUrlScheme flashScheme();
// Takes the files packaged in the folder, as they are at start-up; false
// when the emulator is not there.
bool findEmulatorFiles(const QString& folder);
// Serves them, and nothing else, to the profile's pages.
void serveEmulatorFiles(QWebEngineProfile* profile);

// ---------------------------------------------------------------- flash_emulator_page.cpp

// Makes the page scripts of the run: the plug-in entry, movies in inner
// frames, the emulator's loader and its socket setting. `switches`: the
// engine's; `folder`: the emulator's.
void prepareEmulatorScripts(const QStringList& switches, const QString& folder);
// Marks the engine's own messages to the page scripts.
const QString& flashToken();
// Gives a new page the scripts.
void addEmulatorScripts(QWebEnginePage* page);

// ---------------------------------------------------------------- flash_movie_responses.cpp

// Hooks for Flash that comes as a response: a movie opened as a page, or in an
// inner frame or element, which the plug-in would have played.
void wireFlashResponses();

// ---------------------------------------------------------------- flash_emulator_speed.cpp

// Adds to the engine's switches how the emulator's WebAssembly is compiled.
void addEmulatorCompileSwitches(QStringList& switches);

}  // namespace engine
