/*
 * Reads the list of targets over HTTP and makes protocol calls over a single WebSocket. The
 * socket's handler only sorts messages: those with an id go to FReplies, the others to FEvents.
 * Call and WaitForEvent wait until the one they want has arrived and take it out. Connect finds a
 * page's socket address and passes it to ConnectToSocket; Evaluate and Navigate are built on Call
 * and need that connection. Failures show in the return value, with the reason in LastError.
 */
#include "devtools_client.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QWebSocket>

#include "event_wait.h"

namespace {

template <class Condition>
bool WaitUntil(Condition condition, int timeoutMs) {
  return EventWait::Until(condition, timeoutMs);
}

}  // namespace

DevToolsClient::DevToolsClient(int port, QObject* parent) : QObject(parent), FPort(port) {}

DevToolsClient::~DevToolsClient() { Disconnect(); }

QByteArray DevToolsClient::Get(const QString& path, int timeoutMs, int* status) {
  QNetworkAccessManager manager;
  // Keeps an application-wide proxy from coming between the test and the local port.
  manager.setProxy(QNetworkProxy::NoProxy);
  QNetworkRequest request(QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(FPort).arg(path)));
  request.setTransferTimeout(timeoutMs);
  QNetworkReply* reply = manager.get(request);
  WaitUntil([reply] { return reply->isFinished(); }, timeoutMs);
  // An HTTP error such as 404 still gives its status here, though Qt counts it as an error and the
  // body comes back empty. With no response the attribute is invalid and toInt makes it 0.
  if (status) *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  const QByteArray body = reply->isFinished() && reply->error() == QNetworkReply::NoError ? reply->readAll() : QByteArray();
  if (!reply->isFinished()) LastError = "timeout on " + path;
  else if (reply->error() != QNetworkReply::NoError) LastError = reply->errorString();
  // Ends a request that ran out of time; the reply is then deleted before the manager that made it
  // goes out of scope.
  reply->abort();
  delete reply;
  return body;
}

QJsonObject DevToolsClient::Version(int timeoutMs) { return QJsonDocument::fromJson(Get("/json/version", timeoutMs)).object(); }

// An empty or malformed body parses to a null document, so a failed request looks like an empty
// list. Connect relies on this and simply asks again.
QJsonArray DevToolsClient::Targets(int timeoutMs) { return QJsonDocument::fromJson(Get("/json/list", timeoutMs)).array(); }

bool DevToolsClient::Connect(const QString& urlPart, int timeoutMs) {
  Disconnect();
  QDeadlineTimer deadline(timeoutMs);
  QString socketUrl;
  // Every try fetches the list anew, so a page that appears or changes its address during the wait
  // is found.
  const auto pageTarget = [&] {
    for (const QJsonValue& v : Targets(2000)) {
      const QJsonObject t = v.toObject();
      const QString url = t.value("url").toString();
      if (t.value("type").toString() != "page" || url.startsWith("devtools:")) continue;
      if (!urlPart.isEmpty() && !url.contains(urlPart)) continue;
      // A page listed without a socket address is passed over, and may have one at a later try.
      socketUrl = t.value("webSocketDebuggerUrl").toString();
      if (!socketUrl.isEmpty()) return true;
    }
    return false;
  };
  if (!EventWait::Until(pageTarget, timeoutMs)) {
    LastError = "no page target" + (urlPart.isEmpty() ? QString() : " with " + urlPart);
    return false;
  }
  // The socket gets at least 3 seconds, even when the search used up the time: with 15000 ms and a
  // page found after 14000, it gets 3000 rather than 1000. The whole call can therefore outlast
  // timeoutMs.
  return ConnectToSocket(socketUrl, int(qMax<qint64>(deadline.remainingTime(), 3000)));
}

bool DevToolsClient::ConnectToSocket(const QString& socketUrl, int timeoutMs) {
  Disconnect();
  QDeadlineTimer deadline(timeoutMs);
  FSocket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
  FSocket->setProxy(QNetworkProxy::NoProxy);
  connect(FSocket, &QWebSocket::textMessageReceived, this, [this](const QString& text) {
    const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
    if (message.contains("id"))
      FReplies.insert(message.value("id").toInt(), message);
    else
      FEvents.append(message);
  });
  FSocket->open(QUrl(socketUrl));
  if (!WaitUntil([this] { return FSocket->state() == QAbstractSocket::ConnectedState; },
                 int(qMax<qint64>(deadline.remainingTime(), 3000)))) {
    // The error text has to be read before Disconnect deletes the socket.
    LastError = "WebSocket did not connect: " + FSocket->errorString();
    Disconnect();
    return false;
  }
  return true;
}

bool DevToolsClient::Connected() const { return FSocket && FSocket->state() == QAbstractSocket::ConnectedState; }

void DevToolsClient::Disconnect() {
  if (!FSocket) return;
  FSocket->abort();
  delete FSocket;
  FSocket = nullptr;
  // Replies and events belong to the connection that brought them. FNextId is not reset, so ids
  // stay unique across connections.
  FReplies.clear();
  FEvents.clear();
}

QJsonObject DevToolsClient::Call(const QString& method, const QJsonObject& params, int timeoutMs) {
  LastError.clear();
  if (!Connected()) {
    LastError = "not connected";
    return {};
  }
  const int id = FNextId++;
  QJsonObject message{{"id", id}, {"method", method}, {"params", params}};
  FSocket->sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
  // A lost connection ends the wait early, hence the second look for the reply. One that comes
  // after the timeout stays in FReplies under an id that no later call uses.
  if (!WaitUntil([this, id] { return FReplies.contains(id) || !Connected(); }, timeoutMs) || !FReplies.contains(id)) {
    LastError = method + ": no reply";
    return {};
  }
  const QJsonObject reply = FReplies.take(id);
  // Some methods succeed with an empty result, so callers tell failure from success by LastError.
  if (reply.contains("error")) {
    LastError = method + ": " + reply.value("error").toObject().value("message").toString();
    return {};
  }
  return reply.value("result").toObject();
}

QVariant DevToolsClient::Evaluate(const QString& expression, int timeoutMs) {
  const QJsonObject result =
      Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}, timeoutMs);
  // An evaluation that succeeded has at least a "result" member; an empty object means that Call
  // failed and has set LastError.
  if (result.isEmpty()) return QVariant();
  if (result.contains("exceptionDetails")) {
    const QJsonObject details = result.value("exceptionDetails").toObject();
    LastError = "exception: " + details.value("exception").toObject().value("description").toString(
                                    details.value("text").toString());
    return QVariant();
  }
  const QJsonObject value = result.value("result").toObject();
  // An undefined result has no "value", so the variant below is invalid. A JavaScript null leaves
  // LastError empty.
  if (value.value("type").toString() == "undefined") LastError = "undefined";
  return value.value("value").toVariant();
}

bool DevToolsClient::Navigate(const QString& url, int timeoutMs) {
  // The load event of this navigation, told apart by its loader: the page
  // being left may still fire one of its own.
  Call("Page.enable");
  if (LastError.isEmpty()) Call("Page.setLifecycleEventsEnabled", {{"enabled", true}});
  if (!LastError.isEmpty()) return false;
  const QJsonObject result = Call("Page.navigate", {{"url", url}}, timeoutMs);
  if (!result.contains("frameId")) return false;
  if (result.contains("errorText")) {
    LastError = "Page.navigate: " + result.value("errorText").toString();
    return false;
  }
  const QString loader = result.value("loaderId").toString();
  if (loader.isEmpty()) return true;  // within the same document
  QDeadlineTimer deadline(timeoutMs);
  QJsonObject params;
  // Events that came while Call was waiting are already in FEvents, so a fast load is not missed.
  // Each lifecycle event looked at here is used up, also those of other loaders or with other
  // names.
  while (WaitForEvent("Page.lifecycleEvent", &params, int(qMax<qint64>(deadline.remainingTime(), 0))))
    if (params.value("name").toString() == "load" && params.value("loaderId").toString() == loader) return true;
  LastError = "no load event for " + url;
  return false;
}

bool DevToolsClient::WaitForEvent(const QString& method, QJsonObject* params, int timeoutMs) {
  int found = -1;
  auto look = [&] {
    for (int i = 0; i < FEvents.size(); ++i)
      if (FEvents[i].value("method").toString() == method) {
        found = i;
        return true;
      }
    return false;
  };
  if (!WaitUntil(look, timeoutMs)) {
    LastError = "no event " + method;
    return false;
  }
  // The handler only appends, so the index still points at the event found. The oldest match is
  // taken first, and removing it lets the next call find a later one.
  if (params) *params = FEvents[found].value("params").toObject();
  FEvents.remove(found);
  return true;
}
