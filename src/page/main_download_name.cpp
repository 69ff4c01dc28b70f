#include "page/main_download_name.h"

namespace {

bool IsControl(QChar c) {
  const ushort u = c.unicode();
  return u < 0x20 || (u >= 0x7f && u <= 0x9f);
}

// Shortened before the extension, whole characters only.
QString FitFileName(const QString& name) {
  if (name.toUtf8().size() <= MaxDownloadNameBytes) return name;
  const int dot = name.lastIndexOf(QLatin1Char('.'));
  const QString extension = dot > 0 && name.size() - dot <= 16 ? name.mid(dot) : QString();
  const QString stem = name.left(name.size() - extension.size());
  int room = MaxDownloadNameBytes - extension.toUtf8().size(), end = 0;
  while (end < stem.size()) {
    const bool pair = stem.at(end).isHighSurrogate() && end + 1 < stem.size() && stem.at(end + 1).isLowSurrogate();
    const int length = pair ? 2 : 1;
    const int bytes = stem.mid(end, length).toUtf8().size();
    if (bytes > room) break;
    room -= bytes;
    end += length;
  }
  // No blank left at the cut.
  while (end > 0 && stem.at(end - 1).isSpace()) --end;
  return stem.left(end) + extension;
}

}  // namespace

// A suggested name comes from the server: keep only a plain name, so that the
// proposed file always lies in the proposed folder.
QString SafeDownloadFileName(const QString& suggestedName) {
  QString name;
  name.reserve(suggestedName.size());
  for (QChar c : suggestedName) {
    if (c == QLatin1Char('/') || c == QLatin1Char('\\'))
      name.clear();
    else if (!IsControl(c))
      name += c;
  }
  // No hidden files, and no "." or "..".
  int start = 0;
  while (start < name.size() && (name.at(start) == QLatin1Char('.') || name.at(start).isSpace())) ++start;
  name = name.mid(start).trimmed();
  if (name.isEmpty()) name = QStringLiteral("download");
  return FitFileName(name);
}
