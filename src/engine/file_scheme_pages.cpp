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

// Turns the parts after the first into links once they come near the
// screen. Until then they are the raw text of a <noscript>, which the engine
// takes in without building a single element: a folder of 100,000 entries
// loads in a fraction of the time. That text has a line a row: the name, when
// it is its own address (letters, digits, "-._~"), or else the address, a
// space and the shown name, escaped; a folder's row gets its '/' here.
const char kLaterPartsScript[] =
    "(function(){var later=document.querySelectorAll('div.part>noscript');"
    "if(!later.length||!window.IntersectionObserver)return;"
    "var seen=new IntersectionObserver(function(es){es.forEach(function(e){"
    "if(!e.isIntersecting)return;var part=e.target,n=part.firstElementChild;seen.unobserve(part);"
    "if(!n||n.localName!=='noscript')return;"
    "var rows=n.textContent.split('\\n'),slash=part.classList.contains('folders')?'/':'',html='';"
    "for(var i=0;i<rows.length;++i){var r=rows[i],s=r.indexOf(' ');"
    "html+='<a href=\"'+(s<0?r:r.slice(0,s))+slash+'\">'+(s<0?r:r.slice(s+1))+slash+'</a>';}"
    "var t=document.createElement('template');t.innerHTML=html;"
    "part.replaceChild(t.content,n);part.style.minHeight='';});},"
    "{rootMargin:'100% 0px'});"
    "for(var i=0;i<later.length;++i)seen.observe(later[i].parentNode);})();";

// The only script a listing may run: the one above, by its hash.
const QByteArray& LaterPartsScriptHash() {
  static const QByteArray hash =
      QCryptographicHash::hash(QByteArray(kLaterPartsScript), QCryptographicHash::Sha256).toBase64();
  return hash;
}

// What each byte of a name needs.
enum : uchar { kUnreserved = 1, kPrintable = 2 };
struct TByteKinds {
  uchar kind[256] = {};
  constexpr TByteKinds() {
    for (int c = 0x20; c < 0x7f; ++c) kind[c] = kPrintable;
    for (int c = 'a'; c <= 'z'; ++c) kind[c] |= kUnreserved;
    for (int c = 'A'; c <= 'Z'; ++c) kind[c] |= kUnreserved;
    for (int c = '0'; c <= '9'; ++c) kind[c] |= kUnreserved;
    for (const char c : {'-', '.', '_', '~'}) kind[uchar(c)] |= kUnreserved;
  }
};
constexpr TByteKinds kBytes;

// The kinds that every byte of a name has.
uchar KindsOfAll(const char* p, int size) {
  uchar all = kUnreserved | kPrintable;
  for (const char* end = p + size; p < end && all; ++p) all &= kBytes.kind[uchar(*p)];
  return all;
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

TFolderListing::TFolderListing(QByteArray folderPath, int fd) : FFolder(std::move(folderPath)), FFd(fd) {}

TFolderListing::TFolderListing(QByteArray folderPath, const QVector<TFolderEntry>& entries)
    : FFolder(std::move(folderPath)) {
  for (const TFolderEntry& e : entries) Add(e.name.constData(), e.name.size(), e.folder);
}

TFolderListing::~TFolderListing() {
  if (FFd >= 0) close(FFd);
}

// A name as the file system gives it; never "." or ".." or one that no
// file system could hold.
void TFolderListing::Add(const char* name, int size, bool folder) {
  if (size == 0 || (name[0] == '.' && (size == 1 || (size == 2 && name[1] == '.'))) || memchr(name, '/', size) ||
      memchr(name, '\0', size))
    return;
  TItem item{FNames.size(), size, 0, 0, -1, folder, 0};
  FNames.append(name, size);
  if (KindsOfAll(name, size) & kPrintable) {
    // Most names are printable ASCII: shown as they are, folded by case alone.
    item.key = FKeys.size();
    item.keySize = size;
    FKeys.resize(FKeys.size() + size);
    char* key = FKeys.data() + item.key;
    for (int i = 0; i < size; ++i) key[i] = (name[i] >= 'A' && name[i] <= 'Z') ? char(name[i] + 32) : name[i];
  } else {
    const QString shown = DisplayName(QByteArray::fromRawData(name, size));
    const QString key = shown.toCaseFolded();
    item.shown = FShown.size();
    FShown.append(shown);
    item.key = FWideKeys.size();
    item.keySize = key.size();
    FWideKeys.resize(FWideKeys.size() + key.size());
    memcpy(FWideKeys.data() + item.key, key.utf16(), size_t(key.size()) * sizeof(ushort));
  }
  if (folder) ++FFolders;
  FItems.append(item);
}

// The entries of the folder, without "." and "..".
void TFolderListing::Read() {
  DIR* dir = fdopendir(FFd);
  if (!dir) {
    FError = errno;
    return;
  }
  FFd = -1;
  for (;;) {
    errno = 0;
    const dirent* e = readdir(dir);
    if (!e) {
      FError = errno;
      break;
    }
    bool folder = e->d_type == DT_DIR;
    // Only links and file systems without types cost a look at the inode.
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = fstatat(dirfd(dir), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    Add(e->d_name, int(strlen(e->d_name)), folder);
  }
  closedir(dir);
}

// By the folded name, then as shown, then by raw bytes: one order whatever
// the names.
bool TFolderListing::Less(const TItem& a, const TItem& b) const {
  if (a.folder != b.folder) return a.folder;
  auto wide = [this](const TItem& i) {
    return QStringView(reinterpret_cast<const QChar*>(FWideKeys.constData()) + i.key, i.keySize);
  };
  auto bytes = [this](const TItem& i) { return QLatin1String(FKeys.constData() + i.key, i.keySize); };
  int c;
  if (a.shown < 0 && b.shown < 0) {
    if (a.word != b.word) return a.word < b.word;
    c = memcmp(FKeys.constData() + a.key, FKeys.constData() + b.key, size_t(std::min(a.keySize, b.keySize)));
    if (c == 0) c = a.keySize - b.keySize;
    // A printable ASCII name is shown as its raw bytes.
    if (c == 0)
      c = memcmp(FNames.constData() + a.name, FNames.constData() + b.name, size_t(std::min(a.nameSize, b.nameSize)));
  } else {
    c = a.shown < 0 ? -wide(b).compare(bytes(a)) : b.shown < 0 ? wide(a).compare(bytes(b)) : wide(a).compare(wide(b));
    if (c == 0) {
      const QString as = a.shown < 0 ? QString::fromLatin1(FNames.constData() + a.name, a.nameSize) : FShown[a.shown];
      const QString bs = b.shown < 0 ? QString::fromLatin1(FNames.constData() + b.name, b.nameSize) : FShown[b.shown];
      c = as.compare(bs);
    }
  }
  if (c == 0)
    c = memcmp(FNames.constData() + a.name, FNames.constData() + b.name, size_t(std::min(a.nameSize, b.nameSize)));
  return c != 0 ? c < 0 : a.nameSize < b.nameSize;
}

void TFolderListing::Sort() {
  FParent = FFolder != "/";
  // Names of one folder often share a beginning ("IMG_2024..."): the words
  // start after it. A shorter key's word ends in zeros, as no name has a NUL.
  int common = -1;
  const char* first = nullptr;
  for (const TItem& i : std::as_const(FItems)) {
    if (i.shown >= 0) continue;
    const char* key = FKeys.constData() + i.key;
    if (!first) {
      first = key;
      common = i.keySize;
    }
    common = std::min(common, i.keySize);
    int k = 0;
    while (k < common && key[k] == first[k]) ++k;
    common = k;
  }
  for (TItem& i : FItems) {
    if (i.shown >= 0) continue;
    const uchar* key = reinterpret_cast<const uchar*>(FKeys.constData() + i.key);
    for (int k = common; k < common + 8; ++k) i.word = (i.word << 8) | (k < i.keySize ? key[k] : 0);
  }
  // The first rows first: they leave while the rest is sorted.
  const auto less = [this](const TItem& a, const TItem& b) { return Less(a, b); };
  FSorted = std::min<int>(kFirstRows, FItems.size());
  std::nth_element(FItems.begin(), FItems.begin() + FSorted, FItems.end(), less);
  std::sort(FItems.begin(), FItems.begin() + FSorted, less);
}

// A row made at once is a link. A later row is a line of its part's text:
// the name alone when it is its own address, or else the address, a space
// and the shown name (neither has a line break, the address no space).
void TFolderListing::AppendRow(QByteArray& out, const TItem& item, bool later) const {
  const char* name = FNames.constData() + item.name;
  const int size = item.nameSize;
  const char* slash = item.folder && !later ? "/" : "";
  if (later && item.shown < 0 && (KindsOfAll(name, size) & kUnreserved)) {
    out.append(name, size);
    out += '\n';
    return;
  }
  const QByteArray raw = QByteArray::fromRawData(name, size);
  if (!later) out += "<a href=\"";
  // Every byte but the unreserved ones is escaped: no name can leave the
  // attribute or become a scheme.
  AppendPercentEncoded(out, raw);
  out += later ? " " : slash;
  if (!later) out += "\">";
  // A printable ASCII name is shown as it is.
  AppendHtmlEscaped(out, item.shown < 0 ? raw : FShown[item.shown].toUtf8());
  out += later ? "\n" : slash;
  if (!later) out += "</a>";
}

int TFolderListing::LeftInGroup() const {
  if (FGroup == 0) return (FParent && !FParentShown ? 1 : 0) + FFolders - FNext;
  return FItems.size() - FNext;
}

bool TFolderListing::NextPart(QByteArray& out) {
  if (FDone) return false;
  const bool first = !FStarted;
  if (first) {
    FStarted = true;
    if (FFd >= 0) Read();
    if (FError) {
      FDone = true;
      return false;
    }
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
  // Folders, then files, each in parts whose height is given before they
  // are laid out: their rows at their usual height. The first part holds
  // the rows made elements at once, of both groups; later ones are made
  // elements only near the screen.
  do {
    while (FGroup < 2 && LeftInGroup() == 0) ++FGroup;
    if (FGroup == 2) {
      out += "</div>\n";
      if (FLater) out += "<script>" + QByteArray(kLaterPartsScript) + "</script>\n";
      out += "</body></html>\n";
      FDone = true;
      return true;
    }
    const bool folders = FGroup == 0;
    const bool later = FShownRows >= kFirstRows;
    const int rows = std::min(later ? kRowsPerPart : kFirstRows - FShownRows, LeftInGroup());
    FLater = FLater || later;
    if (FNext + rows > FSorted) {
      const auto less = [this](const TItem& a, const TItem& b) { return Less(a, b); };
      std::sort(FItems.begin() + FSorted, FItems.end(), less);
      FSorted = FItems.size();
    }
    const QByteArray height = QByteArray::number(rows * kRowHeightPx) + "px";
    out += folders ? "<div class=\"part folders\" style=\"" : "<div class=\"part files\" style=\"";
    out += "contain-intrinsic-size:1px " + height;
    out += later ? ";min-height:" + height + "\"><noscript>" : QByteArray("\">");
    const int size = out.size();
    for (int k = 0; k < rows; ++k) {
      if (folders && FParent && !FParentShown) {
        out += "<a class=\"up\" href=\"../\">Parent folder</a>";
        FParentShown = true;
      } else {
        AppendRow(out, FItems[FNext++], later);
      }
    }
    if (later && out.size() > size) out.chop(1);  // the last row's line break
    FShownRows += rows;
    out += later ? "</noscript></div>\n" : "</div>\n";
  } while (first && FShownRows < kFirstRows);
  return true;
}

QByteArray FolderListingHtml(const QByteArray& folderPath, const QVector<TFolderEntry>& entries) {
  TFolderListing listing(folderPath, entries);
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
