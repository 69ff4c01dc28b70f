// A DevTools-protocol client for the engine's debugging port on 127.0.0.1.
// Calls block in a local event loop, so the in-process engine keeps running.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QVector>

class QWebSocket;

class DevToolsClient : public QObject {
  Q_OBJECT
 public:
  explicit DevToolsClient(int port = 9000, QObject* parent = nullptr);
  ~DevToolsClient() override;

  // GET of a path on the port: the body, or empty (status in *status, 0 when unreachable).
  QByteArray Get(const QString& path, int timeoutMs = 5000, int* status = nullptr);
  QJsonObject Version(int timeoutMs = 5000);  // /json/version
  QJsonArray Targets(int timeoutMs = 5000);   // /json/list
  // Waits for a "page" target whose address contains `urlPart` (any page when
  // empty; the dev tools' own pages are skipped) and connects to it.
  bool Connect(const QString& urlPart = QString(), int timeoutMs = 15000);
  // Connects to a target by its webSocketDebuggerUrl from Targets() (the dev
  // tools' own pages too).
  bool ConnectToSocket(const QString& socketUrl, int timeoutMs = 15000);
  bool Connected() const;
  void Disconnect();

  // A protocol call: its "result"; on failure an empty object and LastError set
  // (LastError is cleared by every call).
  QJsonObject Call(const QString& method, const QJsonObject& params = {}, int timeoutMs = 15000);
  // Runtime.evaluate by value, promises awaited; invalid QVariant on error, exception or
  // undefined (LastError tells which).
  QVariant Evaluate(const QString& expression, int timeoutMs = 15000);
  // Page.navigate and wait for that navigation's load event.
  bool Navigate(const QString& url, int timeoutMs = 15000);
  // Waits for an event (seen since connecting and not yet taken); its params.
  bool WaitForEvent(const QString& method, QJsonObject* params = nullptr, int timeoutMs = 15000);

  QString LastError;

 private:
  int FPort;
  QWebSocket* FSocket = nullptr;
  int FNextId = 1;
  QMap<int, QJsonObject> FReplies;
  QVector<QJsonObject> FEvents;
};
