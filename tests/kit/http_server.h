// HTTP/1.1 servers on 127.0.0.1 that a test owns: routes, recorded requests,
// chunked and trickled bodies. One request per connection (no keep-alive).
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QString>
#include <QTemporaryDir>
#include <QVector>
#include <functional>
#include <memory>

class QTcpServer;
class QTcpSocket;

// One request as it arrived.
struct HttpRequest {
  QByteArray method;
  QString path;   // as sent, without the query
  QString query;  // without "?", empty when none
  QString host;   // the Host header
  QMap<QByteArray, QByteArray> headers;  // names in lower case
  QByteArray body;
};

struct HttpResponse {
  // How the body's end is told: Content-Length, chunked encoding, or closing.
  enum Framing { Length, Chunked, Close };
  int status = 200;
  QByteArray contentType = "text/html; charset=utf-8";
  QList<QPair<QByteArray, QByteArray>> headers;
  QByteArray body;
  Framing framing = Length;
  int pieceSize = 0;     // > 0: the body goes out in pieces of this size...
  int pieceDelayMs = 0;  // ...this far apart (a trickle)
  int abortAfter = -1;   // >= 0: the connection drops after this many body bytes

  static HttpResponse Html(const QByteArray& html, int status = 200);
  static HttpResponse Text(const QByteArray& text, const QByteArray& type = "text/plain; charset=utf-8");
  static HttpResponse Redirect(const QByteArray& location, int status = 302);
};

class HttpServer : public QObject {
  Q_OBJECT
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  explicit HttpServer(QObject* parent = nullptr);
  ~HttpServer() override;

  // Listens on 127.0.0.1; port 0 picks a free one.
  bool Listen(quint16 port = 0);
  quint16 Port() const;
  // "http://host:port/path"; the host defaults to 127.0.0.1.
  virtual QString Url(const QString& path = "/", const QString& host = "127.0.0.1") const;

  // Exact path (no query) -> a fixed response or a handler. Unknown paths get
  // the fallback, a 404 unless set.
  void Route(const QString& path, const HttpResponse& response);
  void Route(const QString& path, Handler handler);
  void SetFallback(Handler handler);

  QVector<HttpRequest> Requests() const;
  QVector<HttpRequest> RequestsTo(const QString& path) const;
  void ClearRequests();

 signals:
  void requestReceived(const HttpRequest& request);

 protected:
  virtual QTcpServer* CreateServer();

 private:
  void OnConnection();
  void Serve(QTcpSocket* socket, const HttpRequest& request);
  QTcpServer* FServer = nullptr;
  QMap<QString, Handler> FRoutes;
  Handler FFallback;
  QVector<HttpRequest> FRequests;
};

// The same over TLS, with a certificate issued by a test CA whose common name
// the test chooses. The engine does not trust it: every load raises a
// certificate error.
class HttpsServer : public HttpServer {
  Q_OBJECT
 public:
  explicit HttpsServer(const QString& issuerCommonName = "Karvesta Test CA",
                       const QString& subjectCommonName = "localhost", QObject* parent = nullptr);
  bool Ready() const { return !FCertificate.isNull(); }  // false when openssl failed
  QString Url(const QString& path = "/", const QString& host = "127.0.0.1") const override;
  QSslCertificate Certificate() const { return FCertificate; }
  QString CaFile() const;  // the CA certificate in PEM, for clients that should trust it

 protected:
  QTcpServer* CreateServer() override;

 private:
  QTemporaryDir FDir;
  QSslCertificate FCertificate;
  QSslKey FKey;
};
