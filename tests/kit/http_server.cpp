/*
 * Serves canned or computed HTTP responses to a test on the local host, over plain TCP or TLS. A
 * connection's bytes gather in a buffer until ParseRequest finds a whole request; it is then
 * recorded, announced by signal and passed to Serve, which picks a handler by path and writes the
 * head. BodyWriter sends the body from timers and closes the connection. The HTTPS variant changes
 * only the listening socket and the URL scheme, after making its certificates with the openssl
 * tool. All of it depends on a running event loop.
 */
#include "http_server.h"

#include <QFile>
#include <QHostAddress>
#include <QPointer>
#include <QProcess>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

HttpResponse HttpResponse::Html(const QByteArray& html, int status) {
  HttpResponse r;
  r.status = status;
  r.body = html;
  return r;
}

HttpResponse HttpResponse::Text(const QByteArray& text, const QByteArray& type) {
  HttpResponse r;
  r.contentType = type;
  r.body = text;
  return r;
}

// The body stays empty, and the default Length framing announces it as 0 bytes, so the client need
// not wait for one.
HttpResponse HttpResponse::Redirect(const QByteArray& location, int status) {
  HttpResponse r;
  r.status = status;
  r.headers.append({"Location", location});
  return r;
}

namespace {

QByteArray Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Any other code still gets a well-formed status line, for example "HTTP/1.1 418 Status".
    default: return "Status";
  }
}

// Parses a complete request head (and body) from `buffer`; false while incomplete.
bool ParseRequest(const QByteArray& buffer, HttpRequest& request) {
  int headEnd = buffer.indexOf("\r\n\r\n");
  if (headEnd < 0) return false;
  // Splitting at the line feed leaves a carriage return on the lines, which the trimmed() calls
  // below remove.
  const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
  const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
  request.method = first.value(0);
  const QByteArray target = first.value(1);
  // "/echo?a=1&b=%20" gives path "/echo" and query "a=1&b=%20"; percent escapes are left
  // undecoded, so routes must be written the same way.
  const int q = target.indexOf('?');
  request.path = QString::fromUtf8(q < 0 ? target : target.left(q));
  request.query = q < 0 ? QString() : QString::fromUtf8(target.mid(q + 1));
  for (int i = 1; i < lines.size(); ++i) {
    const int colon = lines[i].indexOf(':');
    if (colon <= 0) continue;
    // Names are lowered so that lookups such as "content-length" work however the client spells
    // them. A repeated header keeps its last value.
    request.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
  }
  request.host = QString::fromUtf8(request.headers.value("host"));
  // A missing or non-numeric length counts as 0, so such a request is complete once its head is.
  const int length = request.headers.value("content-length", "0").toInt();
  // The 4 is the blank line's "\r\n\r\n": with headEnd 100 and length 20, the request is complete
  // at 124 bytes.
  if (buffer.size() < headEnd + 4 + length) return false;
  request.body = buffer.mid(headEnd + 4, length);
  return true;
}

// Writes a body piece by piece, then ends the connection as the framing says.
class BodyWriter : public QObject {
 public:
  // Being a child of the socket, the writer is deleted with it, and its pending timer callback is
  // dropped too.
  BodyWriter(QTcpSocket* socket, const HttpResponse& response)
      : QObject(socket), FSocket(socket), FResponse(response) {
    // For a body of 5000 bytes, abortAfter 1000 gives a limit of 1000, while 6000 gives 5000 and
    // the body goes out whole.
    FLimit = FResponse.abortAfter >= 0 ? qMin(FResponse.abortAfter, FResponse.body.size()) : FResponse.body.size();
    // Without a piece size the whole body is one piece.
    FPiece = FResponse.pieceSize > 0 ? FResponse.pieceSize : qMax(1, FLimit);
  }
  // Sends one piece per call and sets a timer for the next: 5000 bytes in pieces of 1000 take five
  // calls. The last piece falls through to the closing steps, and an empty body reaches them at
  // once. If the client has gone, the sequence just stops.
  void Next() {
    if (!FSocket || FSocket->state() != QAbstractSocket::ConnectedState) return;
    if (FSent < FLimit) {
      const QByteArray piece = FResponse.body.mid(FSent, qMin(FPiece, FLimit - FSent));
      FSent += piece.size();
      // A chunk starts with its size in hexadecimal, so 1000 bytes are announced as "3e8".
      if (FResponse.framing == HttpResponse::Chunked)
        FSocket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
      else
        FSocket->write(piece);
      FSocket->flush();
      if (FSent < FLimit) {
        QTimer::singleShot(FResponse.pieceDelayMs, this, [this] { Next(); });
        return;
      }
    }
    const bool aborted = FResponse.abortAfter >= 0 && FResponse.abortAfter < FResponse.body.size();
    // The zero-size chunk marks a complete body. It is left out after an abort, so the client can
    // tell that the body was cut; with Length framing the missing bytes tell it.
    if (!aborted && FResponse.framing == HttpResponse::Chunked) FSocket->write("0\r\n\r\n");
    if (aborted && FResponse.framing == HttpResponse::Close) {
      // A clean close would look like the end of the body: reset instead.
      FSocket->flush();
      // abort() throws away unsent data, hence the flush before it.
      FSocket->abort();
      return;
    }
    // Closes only after the data still waiting has been written.
    FSocket->disconnectFromHost();
  }

 private:
  QPointer<QTcpSocket> FSocket;
  HttpResponse FResponse;
  int FSent = 0, FLimit = 0, FPiece = 1;
};

}  // namespace

HttpServer::HttpServer(QObject* parent) : QObject(parent) {
  FFallback = [](const HttpRequest&) { return HttpResponse::Html("<html><body>not here</body></html>", 404); };
}

HttpServer::~HttpServer() = default;

// Called from Listen and not from the constructor, so that an override is reached and the
// subclass's members are ready.
QTcpServer* HttpServer::CreateServer() { return new QTcpServer(this); }

bool HttpServer::Listen(quint16 port) {
  // The server object is made once; a later Listen uses it again and does not connect the signal
  // twice.
  if (!FServer) {
    FServer = CreateServer();
    connect(FServer, &QTcpServer::newConnection, this, &HttpServer::OnConnection);
  }
  return FServer->listen(QHostAddress::LocalHost, port);
}

quint16 HttpServer::Port() const { return FServer ? FServer->serverPort() : 0; }

QString HttpServer::Url(const QString& path, const QString& host) const {
  // The path goes in last, so its own escapes, such as "%20", are not taken for place markers.
  return QStringLiteral("http://%1:%2%3").arg(host).arg(Port()).arg(path);
}

void HttpServer::Route(const QString& path, const HttpResponse& response) {
  // The handler holds a copy, so changing the response after this call has no effect. A second
  // Route for the same path replaces the first.
  FRoutes.insert(path, [response](const HttpRequest&) { return response; });
}

void HttpServer::Route(const QString& path, Handler handler) { FRoutes.insert(path, std::move(handler)); }

void HttpServer::SetFallback(Handler handler) { FFallback = std::move(handler); }

QVector<HttpRequest> HttpServer::Requests() const { return FRequests; }

QVector<HttpRequest> HttpServer::RequestsTo(const QString& path) const {
  QVector<HttpRequest> found;
  for (const HttpRequest& r : FRequests)
    if (r.path == path) found.append(r);
  return found;
}

void HttpServer::ClearRequests() { FRequests.clear(); }

void HttpServer::OnConnection() {
  // One newConnection signal may stand for several waiting connections, so take them all.
  while (QTcpSocket* socket = FServer->nextPendingConnection()) {
    // The buffer and the flag belong to one connection and live as long as its readyRead handler,
    // since a request may arrive over several signals.
    auto buffer = std::make_shared<QByteArray>();
    auto served = std::make_shared<bool>(false);
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer, served] {
      buffer->append(socket->readAll());
      HttpRequest request;
      // Parsing starts afresh with each arrival until the request is whole. After that the flag
      // keeps further bytes from being answered a second time.
      if (*served || !ParseRequest(*buffer, request)) return;
      *served = true;
      FRequests.append(request);
      // The request is recorded first, so a slot on this signal already finds it in Requests().
      emit requestReceived(request);
      Serve(socket, request);
    });
  }
}

void HttpServer::Serve(QTcpSocket* socket, const HttpRequest& request) {
  const Handler& handler = FRoutes.contains(request.path) ? FRoutes[request.path] : FFallback;
  const HttpResponse response = handler(request);
  QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + " " + Reason(response.status) + "\r\n";
  if (!response.contentType.isEmpty()) head += "Content-Type: " + response.contentType + "\r\n";
  if (response.framing == HttpResponse::Length)
    head += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
  else if (response.framing == HttpResponse::Chunked)
    head += "Transfer-Encoding: chunked\r\n";
  head += "Cache-Control: no-store\r\nConnection: close\r\n";
  for (const auto& h : response.headers) head += h.first + ": " + h.second + "\r\n";
  head += "\r\n";
  socket->write(head);
  // HEAD gets the same headers as GET, including the body's length, but no body.
  if (request.method == "HEAD") {
    socket->disconnectFromHost();
    return;
  }
  (new BodyWriter(socket, response))->Next();
}

// ------------------------------------------------------------------ HTTPS

namespace {

class SslServer : public QTcpServer {
 public:
  SslServer(const QSslCertificate& certificate, const QSslKey& key, QObject* parent)
      : QTcpServer(parent), FCertificate(certificate), FKey(key) {}

 protected:
  void incomingConnection(qintptr descriptor) override {
    auto* socket = new QSslSocket(this);
    // On failure nothing is queued, so OnConnection does not see this connection.
    if (!socket->setSocketDescriptor(descriptor)) {
      delete socket;
      return;
    }
    socket->setLocalCertificate(FCertificate);
    socket->setPrivateKey(FKey);
    socket->setPeerVerifyMode(QSslSocket::VerifyNone);
    addPendingConnection(socket);
    socket->startServerEncryption();
  }

 private:
  QSslCertificate FCertificate;
  QSslKey FKey;
};

// False when openssl cannot be started, takes over 30 seconds, crashes or exits non-zero. Merged
// channels put its error text into the warning.
bool RunOpenssl(const QString& dir, const QStringList& args) {
  QProcess p;
  p.setWorkingDirectory(dir);
  p.setProcessChannelMode(QProcess::MergedChannels);
  p.start("openssl", args);
  if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
    qWarning("openssl %s failed: %s", qPrintable(args.join(' ')), p.readAll().constData());
    return false;
  }
  return true;
}

}  // namespace

// Makes a self-signed CA, then a key and signing request for the server, then the certificate
// signed by that CA. The first step that fails ends the constructor with a null certificate, which
// Ready() reports as false.
HttpsServer::HttpsServer(const QString& issuerCommonName, const QString& subjectCommonName, QObject* parent)
    : HttpServer(parent) {
  const QString d = FDir.path();
  // The keys are written without a passphrase (-nodes), as QSslKey is given none when it reads one
  // below.
  const QStringList ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  QFile ext(d + "/leaf.ext");
  if (!ext.open(QIODevice::WriteOnly)) return;
  ext.write("basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n");
  ext.close();
  if (!RunOpenssl(d, QStringList{"req", "-x509"} + ec +
                         QStringList{"-keyout", "ca.key", "-out", "ca.pem", "-days", "3", "-subj",
                                     "/CN=" + issuerCommonName}) ||
      !RunOpenssl(d, QStringList{"req"} + ec +
                         QStringList{"-keyout", "key.pem", "-out", "leaf.csr", "-subj", "/CN=" + subjectCommonName}) ||
      !RunOpenssl(d, {"x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
                      "-out", "cert.pem", "-days", "3", "-extfile", "leaf.ext"}))
    return;
  QFile cert(d + "/cert.pem"), key(d + "/key.pem");
  if (!cert.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) return;
  FKey = QSslKey(key.readAll(), QSsl::Ec);
  // The certificate is set only beside a usable key, so Ready() answers for both.
  if (!FKey.isNull()) FCertificate = QSslCertificate(cert.readAll());
}

QString HttpsServer::CaFile() const { return FDir.path() + "/ca.pem"; }

QString HttpsServer::Url(const QString& path, const QString& host) const {
  return QStringLiteral("https://%1:%2%3").arg(host).arg(Port()).arg(path);
}

QTcpServer* HttpsServer::CreateServer() { return new SslServer(FCertificate, FKey, this); }
