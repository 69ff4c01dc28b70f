// The one HTML escaper of the program and the engine module, over UTF-8
// bytes (the scheme `local`'s pages) and over Qt text alike.
#pragma once

#include <QByteArray>
#include <QString>

enum class THtmlEscape {
  All,     // & < > " ': text, or an attribute value in either quote
  Markup,  // & < alone: what can start markup or a reference in element text
};

namespace html_escape_detail {
inline void Append(QByteArray& out, const char* from, const char* to) { out.append(from, int(to - from)); }
inline void Append(QString& out, const QChar* from, const QChar* to) { out.append(from, int(to - from)); }
inline void Append(QByteArray& out, const char* literal) { out += literal; }
inline void Append(QString& out, const char* literal) { out += QLatin1String(literal); }
inline char16_t Code(char c) { return char16_t(uchar(c)); }
inline char16_t Code(QChar c) { return c.unicode(); }
}  // namespace html_escape_detail

// Appends [from, to) to `out`, escaped. Runs without a special character go
// in whole: big listings and sources are mostly such runs.
template <typename Out, typename Char>
void AppendHtmlEscaped(Out& out, const Char* from, const Char* const to, THtmlEscape what = THtmlEscape::All) {
  using namespace html_escape_detail;
  const bool all = what == THtmlEscape::All;
  const auto special = [all](char16_t c) {
    return c == u'&' || c == u'<' || (all && (c == u'>' || c == u'"' || c == u'\''));
  };
  while (from < to) {
    const Char* run = from;
    while (from < to && !special(Code(*from))) ++from;
    Append(out, run, from);
    if (from == to) break;
    switch (Code(*from++)) {
      case u'&': Append(out, "&amp;"); break;
      case u'<': Append(out, "&lt;"); break;
      case u'>': Append(out, "&gt;"); break;
      case u'"': Append(out, "&quot;"); break;
      default: Append(out, "&#39;"); break;
    }
  }
}

inline void AppendHtmlEscaped(QByteArray& out, const QByteArray& utf8, THtmlEscape what = THtmlEscape::All) {
  AppendHtmlEscaped(out, utf8.constData(), utf8.constData() + utf8.size(), what);
}

inline QString HtmlEscaped(const QString& text, THtmlEscape what = THtmlEscape::All) {
  QString out;
  out.reserve(text.size() + text.size() / 8);
  AppendHtmlEscaped(out, text.constData(), text.constData() + text.size(), what);
  return out;
}
