// What the Flash tests share: a SWF written here (no SWF is downloaded) and
// the pixel check of a window's contents.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QImage>
#include <QRect>
#include <QTest>
#include <QWidget>
#include <QtEndian>

#include "engine/chromium.h"
#include "event_wait.h"
#include "window/main.h"

namespace FlashKit {

// A 200 x 150 stage of one colour, one frame: header, background colour,
// show frame, end. 30 bytes.
inline QByteArray TinySwf(QRgb colour) {
  QByteArray rect(9, '\0');  // 5 bits of field size (16), then xmin xmax ymin ymax in twips
  const quint32 fields[] = {16, 0, 4000, 0, 3000};
  const int widths[] = {5, 16, 16, 16, 16};
  int bit = 0;
  for (int f = 0; f < 5; ++f)
    for (int b = widths[f] - 1; b >= 0; --b, ++bit)
      if (fields[f] >> b & 1) rect[bit / 8] = char(rect[bit / 8] | (0x80 >> bit % 8));
  auto tag = [](int code, const QByteArray& data) {
    QByteArray header(2, '\0');
    qToLittleEndian<quint16>(quint16(code << 6 | data.size()), header.data());
    return header + data;
  };
  QByteArray rgb;
  rgb.append(char(qRed(colour))).append(char(qGreen(colour))).append(char(qBlue(colour)));
  QByteArray body = rect + QByteArray("\x00\x18\x01\x00", 4) + tag(9, rgb) + tag(1, QByteArray()) + tag(0, QByteArray());
  QByteArray swf = QByteArray("FWS\x0a", 4) + QByteArray(4, '\0') + body;
  qToLittleEndian<quint32>(quint32(swf.size()), swf.data() + 4);
  return swf;
}

inline bool Near(QRgb a, QRgb b) {
  return qAbs(qRed(a) - qRed(b)) <= 4 && qAbs(qGreen(a) - qGreen(b)) <= 4 && qAbs(qBlue(a) - qBlue(b)) <= 4;
}

// Every point of a grid inside `area` (inset by 10 pixels) has the colour.
inline bool Shows(const QImage& image, const QRect& area, QRgb colour) {
  const QRect inner = area.adjusted(10, 10, -10, -10);
  if (image.isNull() || !image.rect().contains(inner)) return false;
  for (int y = inner.top(); y <= inner.bottom(); y += inner.height() / 4)
    for (int x = inner.left(); x <= inner.right(); x += inner.width() / 4)
      if (!Near(image.pixel(x, y), colour)) return false;
  return true;
}

// Waits for the widget's contents to show the colour in `area`; on failure
// keeps the last picture for whoever reads the log.
inline bool WaitForColour(QWidget* widget, const QRect& area, QRgb colour, const char* what, int timeoutMs = 30000) {
  if (!widget) return false;
  QImage image;
  if (EventWait::Until(
          [&] {
            image = widget->grab().toImage();
            return Shows(image, area, colour);
          },
          timeoutMs))
    return true;
  const QString file = QDir::tempPath() + "/karvesta-flash-test-" + what + ".png";
  image.save(file);
  qWarning("window contents kept in %s", qPrintable(file));
  return false;
}

// The popups a main window opens, kept in order, and closed at the end.
class Popups {
 public:
  void Watch(TMainForm* form) {
    const auto previous = form->crm->OnAfterCreated;
    form->crm->OnAfterCreated = [this, previous](QObject* sender, CefRefPtr<CefBrowser> browser) {
      if (browser && browser->IsPopup()) list << browser;
      if (previous) previous(sender, browser);
    };
  }
  // False if one of them stays.
  bool CloseAll() {
    for (const auto& popup : list) {
      const WId window = WId(popup->GetHost()->GetWindowHandle());
      popup->GetHost()->CloseBrowser(true);
      if (!EventWait::Until([window] { return !QWidget::find(window); }, 15000)) return false;
    }
    list.clear();
    return true;
  }
  QVector<CefRefPtr<CefBrowser>> list;
};

}  // namespace FlashKit
