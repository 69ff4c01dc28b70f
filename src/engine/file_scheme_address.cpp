// The scheme `local`: from an address to the path it names, and back.
#include "engine/file_scheme.h"

namespace file_scheme {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSeparator(QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); }

// Decodes one name of the path; false with the reason when it cannot be one.
bool DecodeName(const QStringRef& piece, QByteArray& name, QString& reason) {
  // Characters typed unescaped become their UTF-8 bytes here, so "é" and "%C3%A9" decode to the
  // same name.
  const QByteArray raw = piece.toUtf8();
  name.clear();
  name.reserve(raw.size());
  for (int i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // An escape cut short by the end of the name gives -1 just as a wrong digit does, so "%4"
      // and "%4G" are both refused.
      const int hi = i + 1 < raw.size() ? HexValue(raw[i + 1]) : -1;
      const int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        reason = QStringLiteral("The address holds an invalid percent escape \"%1\".")
                     .arg(QString::fromUtf8(raw.mid(i, 3)));
        return false;
      }
      // Escapes yield raw bytes that are not checked as UTF-8, so names in other encodings can be
      // reached too: "%E9" gives 14 * 16 + 9 = 233.
      c = char(hi * 16 + lo);
      i += 2;
      // Only an escaped slash can get here, as the caller splits at plain ones. An escaped
      // backslash passes and becomes part of the name.
      if (c == '/') {
        reason = QStringLiteral("An escaped \"/\" (%2F) cannot be part of a name.");
        return false;
      }
    }
    if (c == '\0') {
      reason = QStringLiteral("A NUL byte cannot be part of a path.");
      return false;
    }
    name.append(c);
  }
  return true;
}

}  // namespace

TLocalPath LocalPathFromUrl(const QString& url) {
  TLocalPath result;
  // The query and fragment go first, so that nothing in them is decoded.
  int end = url.size();
  for (int i = 0; i < url.size(); ++i) {
    if (url[i] == QLatin1Char('?') || url[i] == QLatin1Char('#')) {
      end = i;
      break;
    }
  }
  const QStringRef address = url.leftRef(end);
  result.shown = address.toString();
  if (address.contains(QChar(0))) {
    result.kind = TLocalPath::BadRequest;
    result.reason = QStringLiteral("A NUL byte cannot be part of a path.");
    return result;
  }

  const int colon = address.indexOf(QLatin1Char(':'));
  // This and the next two failures keep the default kind NotFound; BadRequest is kept for NUL
  // bytes and broken escapes.
  if (colon < 0 || address.left(colon).compare(QLatin1String("local"), Qt::CaseInsensitive) != 0) {
    result.reason = QStringLiteral("Not a local address.");
    return result;
  }
  QStringRef rest = address.mid(colon + 1);
  if (rest.size() < 2 || !IsSeparator(rest.at(0)) || !IsSeparator(rest.at(1))) {
    result.reason = QStringLiteral("The address names no drive; the file system's root is %1").arg(kRootUrl);
    return result;
  }
  rest = rest.mid(2);
  int slash = 0;
  while (slash < rest.size() && !IsSeparator(rest.at(slash))) ++slash;
  QStringRef host = rest.left(slash);
  if (host.endsWith(QLatin1Char(':'))) host.chop(1);  // "c:" as typed on other systems
  if (host.compare(QLatin1String("c"), Qt::CaseInsensitive) != 0) {
    result.reason = QStringLiteral("There is no drive \"%1\"; the file system's root is %2")
                        .arg(host.toString(), QLatin1String(kRootUrl));
    return result;
  }

  // Split before decoding, so that an escaped separator or dot cannot make
  // a name of its own; ".." stops at the root.
  QVector<QByteArray> names;
  bool folder = true;
  const QStringRef path = rest.mid(slash);
  int pos = 0;
  // Each round starts on a separator, since the host ended at one or at the end of the address.
  // "/a/../b/" adds a, drops it, adds b, then reads an empty last piece that sets `folder`, giving
  // "/b/".
  while (pos < path.size()) {
    ++pos;  // the separator
    int next = pos;
    while (next < path.size() && !IsSeparator(path.at(next))) ++next;
    QByteArray name;
    if (!DecodeName(path.mid(pos, next - pos), name, result.reason)) {
      result.kind = TLocalPath::BadRequest;
      return result;
    }
    pos = next;
    // Compared after decoding, so "%2E%2E" steps up like "..". Empty pieces add no name: "/a//b"
    // becomes "/a/b".
    if (name.isEmpty() || name == ".") {
      folder = true;
    } else if (name == "..") {
      if (!names.isEmpty()) names.removeLast();
      folder = true;
    } else {
      names.append(name);
      folder = false;
    }
  }
  result.path = "/";
  for (int i = 0; i < names.size(); ++i) {
    if (i > 0) result.path += '/';
    result.path += names[i];
  }
  // The root already ends in '/', so it gets no second one. Elsewhere the kept '/' makes stat()
  // fail with ENOTDIR on a plain file.
  if (folder && !names.isEmpty()) result.path += '/';
  result.kind = TLocalPath::Found;
  result.shown = DisplayName(result.path);
  return result;
}

QString LocalUrlFromPath(const QByteArray& path) {
  QByteArray url = "local://c";
  int pos = 0;
  while (pos < path.size()) {
    int next = path.indexOf('/', pos + 1);
    if (next < 0) next = path.size();
    url += '/';
    AppendPercentEncoded(url, path.mid(pos + 1, next - pos - 1));
    pos = next;
  }
  if (path.isEmpty()) url += '/';
  return QString::fromLatin1(url);
}

// As QByteArray::toPercentEncoding() with no exceptions, straight into `out`.
void AppendPercentEncoded(QByteArray& out, const QByteArray& raw) {
  static const char hex[] = "0123456789ABCDEF";
  for (const char ch : raw) {
    // Unsigned, because a negative char shifted right would index outside `hex`.
    const uchar c = uchar(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += char(c);
    } else {
      const char escaped[3] = {'%', hex[c >> 4], hex[c & 15]};
      out.append(escaped, 3);
    }
  }
}

QString DisplayName(const QByteArray& raw) {
  QString text = QString::fromUtf8(raw);
  for (QChar& c : text) {
    const ushort u = c.unicode();
    // Control characters below 0x20 and from 0x7F to 0x9F are replaced. Different names can end up
    // looking alike, so the result is for display and cannot be turned back into a path.
    if (u < 0x20 || (u >= 0x7f && u < 0xa0)) c = QChar(QChar::ReplacementCharacter);
  }
  return text;
}

}  // namespace file_scheme
