// libFuzzer target for the name a download is offered under. Beyond not
// crashing: the name is one plain, visible path component that fits beside
// the engine's ".download" in a file name, and cleaning it again changes
// nothing.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "page/main_download_name.h"

namespace {

void Check(bool ok, const char* what, const QString& in, const QString& out) {
  if (!ok) {
    fprintf(stderr, "broken: %s: [%s] -> [%s]\n", what, in.toUtf8().toHex().constData(), out.toUtf8().constData());
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The engine hands over UTF-16; take the bytes both as UTF-8 and as raw
  // code units, so unpaired surrogates come too.
  const QByteArray bytes(reinterpret_cast<const char*>(data), int(size));
  const QString inputs[] = {QString::fromUtf8(bytes),
                            QString(reinterpret_cast<const QChar*>(data), int(size / 2))};
  for (const QString& in : inputs) {
    const QString out = SafeDownloadFileName(in);
    Check(!out.isEmpty(), "empty", in, out);
    Check(out.toUtf8().size() <= MaxDownloadNameBytes, "too long", in, out);
    Check(!out.contains(QLatin1Char('/')) && !out.contains(QLatin1Char('\\')), "separator", in, out);
    Check(!out.startsWith(QLatin1Char('.')), "hidden or dots", in, out);
    Check(out == out.trimmed(), "outer blanks", in, out);
    for (QChar c : out) Check(c.unicode() >= 0x20 && !(c.unicode() >= 0x7f && c.unicode() <= 0x9f), "control", in, out);
    Check(SafeDownloadFileName(out) == out, "not stable", in, out);
  }
  return 0;
}
