#include "engine/file_scheme.h"

#include <QMimeDatabase>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace file_scheme {

namespace {

const char kRootUrl[] = "local://c/";
const int kRowsPerPart = 500;
const int kRowHeightPx = 22;  // line-height and padding of a row

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSeparator(QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); }

// Decodes one name of the path; false with the reason when it cannot be one.
bool DecodeName(const QStringRef& piece, QByteArray& name, QString& reason) {
  const QByteArray raw = piece.toUtf8();
  name.clear();
  name.reserve(raw.size());
  for (int i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      const int hi = i + 1 < raw.size() ? HexValue(raw[i + 1]) : -1;
      const int lo = i + 2 < raw.size() ? HexValue(raw[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        reason = QStringLiteral("The address holds an invalid percent escape \"%1\".")
                     .arg(QString::fromUtf8(raw.mid(i, 3)));
        return false;
      }
      c = char(hi * 16 + lo);
      i += 2;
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

QString ErrnoText(int err) {
  char buf[256];
  return QString::fromLocal8Bit(strerror_r(err, buf, sizeof buf));
}

void AppendEscaped(QByteArray& out, const QByteArray& utf8) {
  const char* p = utf8.constData();
  const char* const end = p + utf8.size();
  // Runs without a special character go in whole: big listings are mostly such runs.
  while (p < end) {
    const char* run = p;
    while (p < end && *p != '&' && *p != '<' && *p != '>' && *p != '"' && *p != '\'') ++p;
    out.append(run, int(p - run));
    if (p == end) break;
    switch (*p++) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += "&#39;"; break;
    }
  }
}

// As QByteArray::toPercentEncoding() with no exceptions, straight into `out`.
void AppendPercentEncoded(QByteArray& out, const QByteArray& raw) {
  static const char hex[] = "0123456789ABCDEF";
  for (const char ch : raw) {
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

bool IsPrintableAscii(const QByteArray& raw) {
  for (const char c : raw)
    if (uchar(c) < 0x20 || uchar(c) >= 0x7f) return false;
  return true;
}

QByteArray PageStart(const QString& title) {
  QByteArray out;
  out += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
         // The pages hold no script of their own; nothing in them may run one.
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
         "<title>";
  out += HtmlEscaped(title).toUtf8();
  out += "</title>\n<style>body{font-family:sans-serif;margin:1em 2em}div.list{margin:1em 0}"
         "ul{list-style:none;padding:0;margin:0}li{padding:1px 0;line-height:20px;overflow-wrap:anywhere}"
         "ul.folders a{font-weight:bold}li.up a{font-weight:normal}code{word-break:break-all}"
         // Parts of a listing off screen are neither laid out nor painted:
         // a folder of 100,000 entries otherwise takes seconds to show.
         "ul.part{content-visibility:auto}</style>\n</head><body>\n";
  return out;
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
    url += path.mid(pos + 1, next - pos - 1).toPercentEncoding();
    pos = next;
  }
  if (path.isEmpty()) url += '/';
  return QString::fromLatin1(url);
}

int ReadFolder(int fd, QVector<TFolderEntry>& entries) {
  DIR* dir = fdopendir(fd);
  if (!dir) {
    const int err = errno;
    close(fd);
    return err;
  }
  int err = 0;
  for (;;) {
    errno = 0;
    const dirent* e = readdir(dir);
    if (!e) {
      err = errno;
      break;
    }
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    TFolderEntry entry;
    entry.name = QByteArray(e->d_name);
    entry.folder = e->d_type == DT_DIR;
    // Only links and file systems without types cost a look at the inode.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      entry.folder = fstatat(dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    entries.append(entry);
  }
  closedir(dir);
  return err;
}

QByteArray FolderListingHtml(const QByteArray& folderPath, QVector<TFolderEntry> entries) {
  struct TItem {
    QString key;  // case-folded, compared as it is: folding once per name keeps big folders fast
    QString shown;
    const TFolderEntry* entry;
  };
  QVector<TItem> items;
  items.reserve(entries.size());
  for (const TFolderEntry& e : std::as_const(entries)) {
    if (e.name.isEmpty() || e.name == "." || e.name == ".." || e.name.contains('/') || e.name.contains('\0'))
      continue;
    QString shown = DisplayName(e.name);
    items.append({shown.toCaseFolded(), shown, &e});
  }
  std::sort(items.begin(), items.end(), [](const TItem& a, const TItem& b) {
    if (a.entry->folder != b.entry->folder) return a.entry->folder;
    if (int c = a.key.compare(b.key)) return c < 0;
    if (int c = a.shown.compare(b.shown)) return c < 0;
    return a.entry->name < b.entry->name;
  });

  const QString shownFolder = DisplayName(folderPath);
  QByteArray out = PageStart(QStringLiteral("Index of %1").arg(shownFolder));
  out.reserve(out.size() + items.size() * 96 + 256);
  out += "<base href=\"" + HtmlEscaped(LocalUrlFromPath(folderPath)).toUtf8() + "\">\n<h1>Index of <code>";
  AppendEscaped(out, shownFolder.toUtf8());
  out += "</code></h1>\n<div class=\"list\">\n";
  auto row = [&out](const TItem& item) {
    const char* slash = item.entry->folder ? "/" : "";
    out += "<li><a href=\"";
    // Every byte but the unreserved ones is escaped: no name can leave the
    // attribute or become a scheme.
    AppendPercentEncoded(out, item.entry->name);
    out += slash;
    out += "\">";
    // A printable ASCII name is shown as it is.
    AppendEscaped(out, IsPrintableAscii(item.entry->name) ? item.entry->name : item.shown.toUtf8());
    out += slash;
    out += "</a></li>\n";
  };
  // Folders, then files, each in parts whose height is given before they
  // are laid out: their rows at their usual height.
  auto group = [&](const char* kind, bool parent, int begin, int end) {
    int rows = (parent ? 1 : 0) + end - begin;
    while (rows > 0) {
      const int n = std::min(kRowsPerPart, rows);
      out += "<ul class=\"part ";
      out += kind;
      out += "\" style=\"contain-intrinsic-size:1px " + QByteArray::number(n * kRowHeightPx) + "px\">\n";
      for (int k = 0; k < n; ++k) {
        if (parent) {
          out += "<li class=\"up\"><a href=\"../\">Parent folder</a></li>\n";
          parent = false;
        } else {
          row(items[begin++]);
        }
      }
      out += "</ul>\n";
      rows -= n;
    }
  };
  const int folders = int(std::count_if(items.begin(), items.end(), [](const TItem& i) { return i.entry->folder; }));
  group("folders", folderPath != "/", 0, folders);
  group("files", false, folders, items.size());
  out += "</div>\n</body></html>\n";
  return out;
}

QByteArray ErrorPageHtml(int status, const QString& shown, const QString& reason) {
  QString heading, what;
  switch (status) {
    case 404:
      heading = QStringLiteral("Not found");
      what = QStringLiteral("not found.");
      break;
    case 400:
      heading = QStringLiteral("Bad address");
      what = QStringLiteral("is not a valid address.");
      break;
    default:
      heading = QStringLiteral("Cannot open");
      what = QStringLiteral("cannot be opened.");
      break;
  }
  QByteArray out = PageStart(heading);
  out += "<h1>" + HtmlEscaped(heading).toUtf8() + "</h1>\n<p><code>" + HtmlEscaped(shown).toUtf8() + "</code> " +
         HtmlEscaped(what).toUtf8() + "</p>\n";
  if (!reason.isEmpty()) out += "<p class=\"reason\">" + HtmlEscaped(reason).toUtf8() + "</p>\n";
  out += "<p><a href=\"" + QByteArray(kRootUrl) + "\">The root folder</a></p>\n</body></html>\n";
  return out;
}

QString DisplayName(const QByteArray& raw) {
  QString text = QString::fromUtf8(raw);
  for (QChar& c : text) {
    const ushort u = c.unicode();
    if (u < 0x20 || (u >= 0x7f && u < 0xa0)) c = QChar(QChar::ReplacementCharacter);
  }
  return text;
}

QString HtmlEscaped(const QString& text) {
  QString out = text.toHtmlEscaped();  // & < > "
  out.replace(QLatin1Char('\''), QLatin1String("&#39;"));
  return out;
}

QString MimeTypeForName(const QByteArray& name) {
  const QList<QMimeType> found = QMimeDatabase().mimeTypesForFileName(QString::fromUtf8(name));
  return found.isEmpty() ? QStringLiteral("application/octet-stream") : found.first().name();
}

QString StatusText(int status) {
  switch (status) {
    case 200: return QStringLiteral("OK");
    case 400: return QStringLiteral("Bad request");
    case 403: return QStringLiteral("Forbidden");
    case 404: return QStringLiteral("Not found");
    default: return QStringLiteral("Internal error");
  }
}

}  // namespace file_scheme

using namespace file_scheme;

TFileScheme::~TFileScheme() { CloseFile(); }

void TFileScheme::CloseFile() {
  if (FFile >= 0) close(FFile);
  FFile = -1;
}

void TFileScheme::Answer(int status, const QString& mimeType, const QByteArray& body) {
  FStatus = status;
  FMimeType = mimeType;
  FBody = body;
  FLength = body.size();
}

void TFileScheme::AnswerError(int status, const QString& shown, const QString& reason) {
  Answer(status, QStringLiteral("text/html"), ErrorPageHtml(status, shown, reason));
}

void TFileScheme::AnswerErrno(int err, const QString& shown) {
  int status = 500;
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG) status = 404;
  else if (err == EACCES || err == EPERM) status = 403;
  AnswerError(status, shown, ErrnoText(err));
}

void TFileScheme::Open(const QString& url) {
  CloseFile();
  FBody.clear();
  FPos = 0;
  const TLocalPath target = LocalPathFromUrl(url);
  if (target.kind != TLocalPath::Found) {
    AnswerError(target.kind == TLocalPath::BadRequest ? 400 : 404, target.shown, target.reason);
    return;
  }
  // Only folders and plain files are opened: opening a device or a pipe can
  // block or have effects of its own.
  struct stat st;
  if (stat(target.path.constData(), &st) != 0) return AnswerErrno(errno, target.shown);
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
    return AnswerError(403, target.shown, QStringLiteral("Not a plain file or folder."));
  // O_NONBLOCK: should the name have become a pipe since, opening it cannot hang.
  const int fd = open(target.path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return AnswerErrno(errno, target.shown);
  if (fstat(fd, &st) != 0 || (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))) {
    close(fd);
    return AnswerError(403, target.shown, QStringLiteral("Not a plain file or folder."));
  }

  if (S_ISDIR(st.st_mode)) {
    QVector<TFolderEntry> entries;
    if (const int err = ReadFolder(fd, entries)) return AnswerErrno(err, target.shown);
    // A folder named without its '/' is listed as it is: the page's base
    // address keeps its links right.
    const QByteArray folder = target.path.endsWith('/') ? target.path : target.path + '/';
    Answer(200, QStringLiteral("text/html"), FolderListingHtml(folder, entries));
    return;
  }

  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  FFile = fd;
  FStatus = 200;
  const int base = target.path.lastIndexOf('/');
  FMimeType = MimeTypeForName(target.path.mid(base + 1));
  // Files of /proc and the like say 0 and still have content.
  FLength = st.st_size > 0 ? int64_t(st.st_size) : -1;
}

bool TFileScheme::Read(char* data, int size, int& read) {
  read = 0;
  if (FFile < 0) {
    const int64_t n = std::min<int64_t>(size, FBody.size() - FPos);
    if (n <= 0) return false;
    memcpy(data, FBody.constData() + FPos, size_t(n));
    FPos += n;
    read = int(n);
    return true;
  }
  int64_t want = size;
  // Never more than announced, should the file grow meanwhile.
  if (FLength >= 0) want = std::min<int64_t>(want, FLength - FPos);
  if (want <= 0) {
    CloseFile();
    return false;
  }
  ssize_t n;
  do {
    n = ::read(FFile, data, size_t(want));
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    CloseFile();
    return false;
  }
  FPos += n;
  read = int(n);
  return true;
}

int64_t TFileScheme::SkipBytes(int64_t size) {
  if (size <= 0) return 0;
  int64_t n;
  if (FFile < 0) {
    n = std::min<int64_t>(size, FBody.size() - FPos);
  } else {
    // A file of unknown length is read past instead: its end is not known.
    if (FLength < 0) return 0;
    n = std::min<int64_t>(size, FLength - FPos);
    if (n > 0 && lseek(FFile, off_t(FPos + n), SEEK_SET) < 0) return 0;
  }
  if (n <= 0) return 0;
  FPos += n;
  return n;
}

bool TFileScheme::ProcessRequest(CefRefPtr<CefRequest> request, CefRefPtr<CefCallback> callback) {
  Open(request ? request->GetURL() : QString());
  if (callback) callback->Continue();
  return true;
}

void TFileScheme::GetResponseHeaders(CefRefPtr<CefResponse> response, int64_t& response_length,
                                     CefString& redirect_url) {
  if (response) {
    response->SetStatus(FStatus);
    response->SetStatusText(StatusText());
    response->SetMimeType(FMimeType);
  }
  response_length = FLength;
  redirect_url.clear();
}

bool TFileScheme::ReadResponse(void* data_out, int bytes_to_read, int& bytes_read, CefRefPtr<CefCallback>) {
  return Read(static_cast<char*>(data_out), bytes_to_read, bytes_read);
}

bool TFileScheme::Skip(int64_t bytes_to_skip, int64_t& bytes_skipped, CefRefPtr<CefCallback>) {
  if (FFile >= 0 && FLength < 0) {
    bytes_skipped = 0;
    return false;
  }
  bytes_skipped = SkipBytes(bytes_to_skip);
  return true;
}

void TFileScheme::Cancel() {
  CloseFile();
  FBody.clear();
  FPos = 0;
}

CefRefPtr<CefResourceHandler> TFileSchemeFactory::Create(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>,
                                                         const CefString&, CefRefPtr<CefRequest>) {
  return std::make_shared<TFileScheme>();
}
