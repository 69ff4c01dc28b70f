// The scheme `local`: the pages it makes, folder listings and error pages.
#include "engine/file_scheme.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace file_scheme {

namespace {

const int kRowsPerPart = 500;
const int kRowHeightPx = 22;  // line-height and padding of a row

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
  AppendHtmlEscaped(out, title.toUtf8());
  out += "</title>\n<style>body{font-family:sans-serif;margin:1em 2em}div.list{margin:1em 0}"
         "ul{list-style:none;padding:0;margin:0}li{padding:1px 0;line-height:20px;overflow-wrap:anywhere}"
         "ul.folders a{font-weight:bold}li.up a{font-weight:normal}code{word-break:break-all}"
         // Parts of a listing off screen are neither laid out nor painted:
         // a folder of 100,000 entries otherwise takes seconds to show.
         "ul.part{content-visibility:auto}</style>\n</head><body>\n";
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
  out += "<base href=\"";
  AppendHtmlEscaped(out, LocalUrlFromPath(folderPath).toUtf8());
  out += "\">\n<h1>Index of <code>";
  AppendHtmlEscaped(out, shownFolder.toUtf8());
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
    AppendHtmlEscaped(out, IsPrintableAscii(item.entry->name) ? item.entry->name : item.shown.toUtf8());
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
