// Flash sockets for the emulator: it speaks WebSocket only, so a WebSocket
// endpoint on 127.0.0.1 opens the TCP connection the movie asked for, under
// the same rules the plug-in kept (host rule, socket policy).
#pragma once

#include <QStringList>

class QWebEngineScript;

namespace engine {

// The page script that gives the emulator its socketProxy setting; starts
// the bridge's listening socket. `switches`: the engine's, for its host rule;
// `asking`: the emulator's glue modules whose connect asks the page for the
// address when a movie opens a socket (the others need an entry for each
// host and port). Without source when no socket can be had (the emulator
// then opens none).
QWebEngineScript flashSocketProxyScript(const QStringList& switches, const QStringList& asking);

}  // namespace engine
