// The file name a download is offered under, made from the name the server
// suggests.
#pragma once

#include <QString>

// The engine writes "<name>.download" while a file comes in: names are
// shortened so that this still fits the file system's 255 bytes.
constexpr int MaxDownloadNameBytes = 255 - 9;

// A plain, visible name of at most MaxDownloadNameBytes bytes in UTF-8:
// only the last path component, no control characters, no leading dots,
// shortened before its extension; "download" when nothing is left.
QString SafeDownloadFileName(const QString& suggestedName);
