#include "host/applications/display_name.h"

#include <QByteArray>
#include <QXmlStreamReader>

namespace kvr::host {
namespace {

// Characters a shown name must not carry: C0 and C1 controls, line and
// paragraph separators, and the bidirectional controls.
bool unfitForName(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029 || c == 0x061c || c == 0x200e ||
         c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string fitDisplayName(const QString& name) {
  QString kept;
  std::size_t length = 0;
  for (char32_t c : name.toUcs4()) {
    if (unfitForName(c)) continue;
    if (++length > kMaxDisplayNameLength) break;
    kept.append(QString::fromUcs4(&c, 1));
  }
  return kept.toStdString();
}

std::optional<std::string> displayNameInInfoPlist(std::string_view plist) {
  // <plist><dict><key>K</key><value/>...</dict></plist>: the top dict's own
  // keys only; a document that is not well-formed gives no value.
  QXmlStreamReader xml(QByteArray::fromRawData(plist.data(), static_cast<qsizetype>(plist.size())));
  std::optional<QString> found;
  if (xml.readNextStartElement() && xml.name() == QLatin1String("plist") && xml.readNextStartElement() &&
      xml.name() == QLatin1String("dict")) {
    while (xml.readNextStartElement()) {
      if (xml.name() != QLatin1String("key")) {
        xml.skipCurrentElement();
        continue;
      }
      const QString key = xml.readElementText();
      if (!xml.readNextStartElement()) {
        break;
      }
      if (key == QLatin1String("CFBundleDisplayName")) {
        if (xml.name() == QLatin1String("string")) {
          found = xml.readElementText();
        }
        break;
      }
      xml.skipCurrentElement();
    }
  }
  while (!xml.atEnd()) {
    xml.readNext();
  }
  if (!found || xml.hasError()) return std::nullopt;
  return fitDisplayName(*found);
}

}  // namespace kvr::host
