// Rough figures for the handler of `local`: the time to list a folder of
// 100,000 entries and the memory held while a 1 GiB file streams.
#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QVector>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/file_scheme.h"

namespace {

// Scans the process's status text for its VmRSS line and stops at the first match. The result
// stays -1 when the file cannot be opened or has no such line.
long RssKiB() {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  while (f && fgets(line, sizeof line, f))
    if (sscanf(line, "VmRSS: %ld", &kib) == 1) break;
  if (f) fclose(f);
  return kib;
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir temp;
  const QByteArray root = QFile::encodeName(temp.path()) + '/';

  const QByteArray big = root + "big/";
  mkdir(big.constData(), 0755);
  for (int i = 0; i < 100000; ++i) {
    // 100003 is prime and i stays below it, so the products give 100,000 different remainders: no
    // name repeats. They also scramble the order of creation: i = 12 gives 95028, i = 13 gives
    // 2944. The largest product, 99999 * 7919, still fits an int.
    const QByteArray name = big + (i % 10 == 0 ? "dir " : "file ") + QByteArray::number(i * 7919 % 100003);
    if (i % 10 == 0) mkdir(name.constData(), 0755);
    else close(open(name.constData(), O_WRONLY | O_CREAT, 0644));
  }
  QByteArray buf(65536, '\0');
  for (int run = 0; run < 3; ++run) {
    QElapsedTimer t;
    t.start();
    TFileScheme h;
    h.Open(file_scheme::LocalUrlFromPath(big));
    qint64 bytes = 0;
    int n = 0;
    while (h.Read(buf.data(), buf.size(), n)) bytes += n;
    printf("listing of 100000 entries: %lld ms, status %d, %lld bytes\n", t.elapsed(), h.Status(), bytes);
  }
  {
    QElapsedTimer t;
    t.start();
    file_scheme::TFolderListing listing(big, open(big.constData(), O_RDONLY | O_DIRECTORY));
    QByteArray html;
    listing.NextPart(html);
    const double first = t.nsecsElapsed() / 1e6;
    while (listing.NextPart(html)) {
    }
    printf("  of which the first screen (reading the folder, its first rows) %.1f ms, the rest %.1f ms\n", first,
           t.nsecsElapsed() / 1e6 - first);
  }

  // Sparse: reading it costs no disk, so the figure is the handler's own.
  const QByteArray file = root + "big.bin";
  const int fd = open(file.constData(), O_WRONLY | O_CREAT, 0644);
  if (ftruncate(fd, 1LL << 30) != 0) perror("ftruncate");
  close(fd);
  // Taken after the listing runs, so memory they leave with the process counts in the baseline and
  // not in the peak.
  const long before = RssKiB();
  long peak = before;
  QElapsedTimer t;
  t.start();
  TFileScheme h;
  h.Open(file_scheme::LocalUrlFromPath(file));
  qint64 bytes = 0;
  int n = 0;
  for (int i = 0; h.Read(buf.data(), buf.size(), n); ++i) {
    bytes += n;
    // Each sample reads a /proc file, so it is taken once in 1024 reads. With full 64 KiB reads
    // that is every 64 MiB, or 16 samples for the whole file.
    if (i % 1024 == 0) peak = std::max(peak, RssKiB());
  }
  printf("streamed %lld bytes in %lld ms; RSS %ld KiB before, %ld KiB at most while streaming\n", bytes,
         t.elapsed(), before, peak);
  // The exit code depends on the byte count alone; the times and memory are printed but fail
  // nothing.
  return bytes == (1LL << 30) ? 0 : 1;
}
