// libFuzzer target for addresses: the engine module's parse and create, and
// the "home" rewrite of the main window over them. Beyond not crashing: an
// address that does not parse is never rewritten, and a rewritten one parses
// again with the new host and every other part as it was.
#include <QByteArray>
#include <QList>
#include <QRegularExpression>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "engine/cef.h"
#include "page/main_rewrite.h"

// The module's entry points, linked in; the program reaches them through its loader.
extern "C" bool cef_parse_url(const CefString& text, CefURLParts& parts);
extern "C" bool cef_create_url(const CefURLParts& parts, CefString& out);
bool CefParseURL(const CefString& url, CefURLParts& parts) { return cef_parse_url(url, parts); }
bool CefCreateURL(const CefURLParts& parts, CefString& url) { return cef_create_url(parts, url); }

namespace {

// The build's default; the rule holds for any host that parses.
const QString kSearchHost = QStringLiteral("www.google.com");

void Check(bool ok, const char* what, const QString& url) {
  if (!ok) {
    fprintf(stderr, "broken: %s: %s\n", what, url.toUtf8().constData());
    abort();
  }
}

// What follows the authority of an absolute address.
QString PathAndQuery(const QString& url) {
  const int start = url.indexOf(QLatin1String("://"));
  if (start < 0) return QString();
  const int end = url.indexOf(QRegularExpression(QStringLiteral("[/?]")), start + 3);
  return end < 0 ? QString() : url.mid(end);
}

void CheckRewrite(const QString& url) {
  CefURLParts before;
  const bool parses = cef_parse_url(url, before);
  CefString rewritten = QStringLiteral("stale");
  const bool done = RewriteHomeUrl(url, kSearchHost, rewritten);
  if (!done) {
    Check(rewritten.isEmpty(), "no rewrite, yet an address", url);
    return;
  }
  Check(parses, "an address that does not parse was rewritten", url);
  Check(before.host == QLatin1String("home"), "a host other than \"home\" was rewritten", url);
  CefURLParts after;
  Check(cef_parse_url(rewritten, after), "the rewritten address does not parse", url + " -> " + rewritten);
  Check(after.host == kSearchHost, "the rewritten host is not the search site", url + " -> " + rewritten);
  Check(after.scheme == before.scheme && after.username == before.username && after.password == before.password &&
            after.port == before.port && after.path == before.path && after.query == before.query,
        "the rewrite changed a part other than the host", url + " -> " + rewritten);
  // The engine hands addresses over encoded, with a path and no fragment: the
  // path and query of such an address come back character for character.
  // (An empty query has no part of its own: "/p?" comes back as "/p".)
  const QUrl handed(url);
  if (handed.toString(QUrl::FullyEncoded) == url && !handed.path().isEmpty() && !url.contains(QLatin1Char('#')) &&
      !url.endsWith(QLatin1Char('?')))
    Check(PathAndQuery(rewritten) == PathAndQuery(url), "the path or query of an encoded address changed",
          url + " -> " + rewritten);
}

void CheckCreate(const CefURLParts& parts) {
  CefString out;
  if (!cef_create_url(parts, out)) return;
  CefURLParts again;
  Check(cef_parse_url(out, again), "a created address does not parse", out);
  CefString twice;
  Check(cef_create_url(again, twice) && twice == out, "a created address does not come back the same", out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray input(reinterpret_cast<const char*>(data), int(size));
  for (const QString& text : {QString::fromUtf8(input), QString::fromLatin1(input)}) {
    CheckRewrite(text);
    // Fields split at \x01: scheme, user, password, port, path, query; as an
    // address on host "home", and as parts to compose.
    const QList<QString> f = text.split(QChar(1));
    if (f.size() < 2) continue;
    CefURLParts parts;
    parts.scheme = f.value(0);
    parts.username = f.value(1);
    parts.password = f.value(2);
    parts.port = f.value(3);
    parts.path = f.value(4);
    parts.query = f.value(5);
    QString url = parts.scheme + QStringLiteral("://");
    if (!parts.username.isEmpty() || !parts.password.isEmpty())
      url += parts.username + (parts.password.isEmpty() ? QString() : QLatin1Char(':') + parts.password) +
             QLatin1Char('@');
    url += QStringLiteral("home");
    if (!parts.port.isEmpty()) url += QLatin1Char(':') + parts.port;
    url += parts.path;
    if (!parts.query.isEmpty()) url += QLatin1Char('?') + parts.query;
    CheckRewrite(url);
    parts.host = f.size() > 6 ? f.value(6) : QStringLiteral("home");
    CheckCreate(parts);
  }
  return 0;
}
