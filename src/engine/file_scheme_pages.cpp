// The scheme `local`: the pages it makes, folder listings and error pages.
#include "engine/file_scheme.h"

#include <QCryptographicHash>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace file_scheme {

namespace {

const int kRowsPerPart = 500;
const int kFirstRows = 200;  // more than a screen holds, as elements at once
const int kRowHeightPx = 22;  // line-height and padding of a row

// Turns the parts after the first into elements once they come near the
// screen. Until then they are the raw text of a <noscript>, which the engine
// takes in without building a single element: a folder of 100,000 entries
// loads in a fraction of the time. Without script, the same parts show as
// they are.
const char kLaterPartsScript[] =
    "(function(){var later=document.querySelectorAll('div.part>noscript');"
    "if(!later.length||!window.IntersectionObserver)return;"
    "var seen=new IntersectionObserver(function(es){es.forEach(function(e){"
    "if(!e.isIntersecting)return;var part=e.target,n=part.firstElementChild;seen.unobserve(part);"
    "if(!n||n.localName!=='noscript')return;var t=document.createElement('template');"
    "t.innerHTML=n.textContent;part.replaceChild(t.content,n);part.style.minHeight='';});},"
    "{rootMargin:'100% 0px'});"
    "for(var i=0;i<later.length;++i)seen.observe(later[i].parentNode);})();";

// The only script a listing may run: the one above, by its hash.
const QByteArray& LaterPartsScriptHash() {
  static const QByteArray hash =
      QCryptographicHash::hash(QByteArray(kLaterPartsScript), QCryptographicHash::Sha256).toBase64();
  return hash;
}

bool IsPrintableAscii(const QByteArray& raw) {
  for (const char c : raw)
    if (uchar(c) < 0x20 || uchar(c) >= 0x7f) return false;
  return true;
}

QByteArray PageStart(const QString& title, const QByteArray& scriptHash = {}) {
  QByteArray out;
  out += "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n"
         // Nothing in our pages may run a script but our own, named by its hash.
         "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'";
  if (!scriptHash.isEmpty()) out += "; script-src 'sha256-" + scriptHash + "'";
  out += "\">\n<title>";
  AppendHtmlEscaped(out, title.toUtf8());
  out += "</title>\n<style>body{font-family:sans-serif;margin:1em 2em}div.list{margin:1em 0}"
         "div.part a{display:block;padding:1px 0;line-height:20px;overflow-wrap:anywhere}"
         "div.folders a{font-weight:bold}div.folders a.up{font-weight:normal}code{word-break:break-all}"
         // Parts off screen are neither laid out nor painted.
         "div.part{content-visibility:auto}</style>\n</head><body>\n";
  return out;
}

}  // namespace

void AppendHtmlEscaped(QByteArray& out, const QByteArray& utf8) {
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

TFolderListing::TFolderListing(QByteArray folderPath, QVector<TFolderEntry> entries)
    : FFolder(std::move(folderPath)), FEntries(std::move(entries)) {}

bool TFolderListing::TItem::operator<(const TItem& b) const {
  if (entry->folder != b.entry->folder) return entry->folder;
  if (int c = key.compare(b.key)) return c < 0;
  if (int c = Shown().compare(b.Shown())) return c < 0;
  return entry->name < b.entry->name;
}

QString TFolderListing::TItem::Shown() const {
  return shown.isNull() ? QString::fromLatin1(entry->name) : shown;
}

void TFolderListing::Sort() {
  FItems.reserve(FEntries.size());
  for (const TFolderEntry& e : std::as_const(FEntries)) {
    if (e.name.isEmpty() || e.name == "." || e.name == ".." || e.name.contains('/') || e.name.contains('\0'))
      continue;
    // Most names are printable ASCII: shown as they are, folded by case alone.
    if (IsPrintableAscii(e.name)) {
      FItems.append({QString::fromLatin1(e.name).toLower(), QString(), &e});
    } else {
      QString shown = DisplayName(e.name);
      FItems.append({shown.toCaseFolded(), shown, &e});
    }
  }
  FFolders = int(std::count_if(FItems.begin(), FItems.end(), [](const TItem& i) { return i.entry->folder; }));
  FParent = FFolder != "/";
  // The first rows first: they leave while the rest is sorted.
  FSorted = std::min<int>(kFirstRows, FItems.size());
  std::nth_element(FItems.begin(), FItems.begin() + FSorted, FItems.end());
  std::sort(FItems.begin(), FItems.begin() + FSorted);
}

void TFolderListing::AppendRow(QByteArray& out, const TItem& item) {
  const char* slash = item.entry->folder ? "/" : "";
  out += "<a href=\"";
  // Every byte but the unreserved ones is escaped: no name can leave the
  // attribute or become a scheme.
  AppendPercentEncoded(out, item.entry->name);
  out += slash;
  out += "\">";
  // A printable ASCII name is shown as it is.
  AppendHtmlEscaped(out, item.shown.isNull() ? item.entry->name : item.shown.toUtf8());
  out += slash;
  out += "</a>";
}

int TFolderListing::LeftInGroup() const {
  if (FGroup == 0) return (FParent && !FParentShown ? 1 : 0) + FFolders - FNext;
  return FItems.size() - FNext;
}

bool TFolderListing::NextPart(QByteArray& out) {
  if (FDone) return false;
  if (!FStarted) {
    FStarted = true;
    Sort();
    const QString shownFolder = DisplayName(FFolder);
    const bool later = (FParent ? 1 : 0) + FItems.size() > kFirstRows;
    out += PageStart(QStringLiteral("Index of %1").arg(shownFolder), later ? LaterPartsScriptHash() : QByteArray());
    out += "<base href=\"";
    AppendHtmlEscaped(out, LocalUrlFromPath(FFolder).toUtf8());
    out += "\">\n<h1>Index of <code>";
    AppendHtmlEscaped(out, shownFolder.toUtf8());
    out += "</code></h1>\n<div class=\"list\">\n";
  }
  while (FGroup < 2 && LeftInGroup() == 0) ++FGroup;
  if (FGroup == 2) {
    out += "</div>\n";
    if (FLater) out += "<script>" + QByteArray(kLaterPartsScript) + "</script>\n";
    out += "</body></html>\n";
    FDone = true;
    return true;
  }
  // Folders, then files, each in parts whose height is given before they
  // are laid out: their rows at their usual height. Rows past the first are
  // made elements only near the screen.
  const bool folders = FGroup == 0;
  const bool later = FShownRows >= kFirstRows;
  const int rows = std::min(later ? kRowsPerPart : kFirstRows - FShownRows, LeftInGroup());
  FLater = FLater || later;
  if (FNext + rows > FSorted) {
    std::sort(FItems.begin() + FSorted, FItems.end());
    FSorted = FItems.size();
  }
  const QByteArray height = QByteArray::number(rows * kRowHeightPx) + "px";
  out += folders ? "<div class=\"part folders\" style=\"" : "<div class=\"part files\" style=\"";
  out += "contain-intrinsic-size:1px " + height;
  out += later ? ";min-height:" + height + "\"><noscript>" : QByteArray("\">");
  for (int k = 0; k < rows; ++k) {
    if (folders && FParent && !FParentShown) {
      out += "<a class=\"up\" href=\"../\">Parent folder</a>";
      FParentShown = true;
    } else {
      AppendRow(out, FItems[FNext++]);
    }
  }
  FShownRows += rows;
  out += later ? "</noscript></div>\n" : "</div>\n";
  return true;
}

QByteArray FolderListingHtml(const QByteArray& folderPath, QVector<TFolderEntry> entries) {
  TFolderListing listing(folderPath, std::move(entries));
  QByteArray out;
  while (listing.NextPart(out)) {
  }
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
  out += "<h1>";
  AppendHtmlEscaped(out, heading.toUtf8());
  out += "</h1>\n<p><code>";
  AppendHtmlEscaped(out, shown.toUtf8());
  out += "</code> ";
  AppendHtmlEscaped(out, what.toUtf8());
  out += "</p>\n";
  if (!reason.isEmpty()) {
    out += "<p class=\"reason\">";
    AppendHtmlEscaped(out, reason.toUtf8());
    out += "</p>\n";
  }
  out += "<p><a href=\"" + QByteArray(kRootUrl) + "\">The root folder</a></p>\n</body></html>\n";
  return out;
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
