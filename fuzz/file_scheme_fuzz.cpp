// libFuzzer target for the scheme `local`: the mapping from address to path
// and the folder listing. Beyond not crashing, it checks that a path stays
// normal and round-trips through its address, and that no name can add
// markup to a listing or a link that leads elsewhere.
#include <QByteArray>
#include <QString>
#include <QVector>

#include <cstdint>
#include <cstdlib>
#include <cstdio>

#include "engine/file_scheme.h"

using namespace file_scheme;

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "broken: %s\n", what);
    abort();
  }
}

void CheckPath(const TLocalPath& r) {
  if (r.kind != TLocalPath::Found) {
    Check(!r.reason.isEmpty(), "a failure without a reason");
    return;
  }
  const QByteArray& p = r.path;
  Check(p.startsWith('/'), "path not absolute");
  Check(!p.contains('\0'), "NUL in path");
  Check(!p.contains("//"), "empty name in path");
  Check(!p.contains("/./") && !p.endsWith("/."), "\".\" left in path");
  Check(!p.contains("/../") && !p.endsWith("/.."), "\"..\" left in path");
  const TLocalPath again = LocalPathFromUrl(LocalUrlFromPath(p));
  Check(again.kind == TLocalPath::Found && again.path == p, "path does not round-trip through its address");
}

int CountOf(const QByteArray& s, char c) { return int(s.count(c)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QByteArray input(reinterpret_cast<const char*>(data), int(size));

  // The input as an address, as the path of one, and in both text readings.
  for (const QString& text : {QString::fromUtf8(input), QString::fromLatin1(input)}) {
    CheckPath(LocalPathFromUrl(text));
    CheckPath(LocalPathFromUrl(QStringLiteral("local://c/") + text));
  }

  // The input as folder entries: names split at '/', the first byte of each
  // says whether it is a folder.
  const TLocalPath folder = LocalPathFromUrl(QStringLiteral("local://c/") + QString::fromUtf8(input));
  QByteArray folderPath = folder.kind == TLocalPath::Found ? folder.path : QByteArray("/");
  if (!folderPath.endsWith('/')) folderPath += '/';
  QVector<TFolderEntry> entries;
  int listed = 0;
  for (const QByteArray& piece : input.split('/')) {
    TFolderEntry e;
    e.folder = !piece.isEmpty() && (piece[0] & 1);
    e.name = piece.mid(1);
    entries.append(e);
    if (!e.name.isEmpty() && e.name != "." && e.name != ".." && !e.name.contains('\0')) {
      ++listed;
      // The link of an entry, as the listing writes it, leads to the entry.
      const TLocalPath target = LocalPathFromUrl(LocalUrlFromPath(folderPath) + QString::fromLatin1(
                                                     e.name.toPercentEncoding() + (e.folder ? "/" : "")));
      Check(target.kind == TLocalPath::Found && target.path == folderPath + e.name + (e.folder ? "/" : ""),
            "a link does not lead to its entry");
    }
  }
  QByteArray html = FolderListingHtml(folderPath, entries);
  const QByteArray empty = FolderListingHtml(folderPath, {});
  // The one script is ours: no name can write a '<'.
  const int script = html.indexOf("<script>");
  if (script >= 0) {
    const int end = html.indexOf("</script>", script);
    Check(end > script && html.indexOf("<script>", end) < 0, "a second script");
    html.remove(script, end + 9 - script);
  }
  // Each entry made a link at once adds exactly its own two tags and two
  // quotes, each further part of rows its two tags and four quotes, and a
  // part made links only near the screen two tags more and a line a row of
  // its text: names add none.
  const QByteArray part("<div class=\"part");
  const int parts = int(html.count(part) - empty.count(part));
  const int later = int(html.count("<noscript>"));
  const int atOnce = int(html.count("<a ") - empty.count("<a "));
  int laterRows = 0;
  for (int at = 0; (at = html.indexOf("<noscript>", at)) >= 0;) {
    at += 10;
    laterRows += int(html.mid(at, html.indexOf("</noscript>", at) - at).count('\n')) + 1;
  }
  Check(atOnce + laterRows == listed, "a row lost or added");
  Check(CountOf(html, '<') == CountOf(empty, '<') + 2 * atOnce + 2 * parts + 2 * later, "markup from a name");
  Check(CountOf(html, '>') == CountOf(empty, '>') + 2 * atOnce + 2 * parts + 2 * later, "markup from a name");
  Check(CountOf(html, '"') == CountOf(empty, '"') + 2 * atOnce + 4 * parts, "quote from a name");
  const QByteArray error = ErrorPageHtml(404, QString::fromUtf8(input), "x" + QString::fromLatin1(input));
  Check(CountOf(error, '<') == CountOf(ErrorPageHtml(404, {}, "x"), '<'), "markup from a path");
  Check(CountOf(error, '"') == CountOf(ErrorPageHtml(404, {}, "x"), '"'), "quote from a path");
  return 0;
}
