/*
 * Reads an application's shown name and icon from its bundle files and cleans names for display.
 * textInInfoPlist walks an XML property list with QXmlStreamReader down to the top dictionary, and
 * displayNameInInfoPlist passes what it finds through fitDisplayName. iconInDesktopEntry scans a
 * desktop entry file line by line.
 */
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
    // Only kept characters are counted, so the 256th kept code point ends the loop and at most
    // kMaxDisplayNameLength code points survive.
    if (++length > kMaxDisplayNameLength) break;
    kept.append(QString::fromUcs4(&c, 1));
  }
  return kept.toStdString();
}

std::optional<std::string> textInInfoPlist(std::string_view plist, std::string_view key) {
  // <plist><dict><key>K</key><value/>...</dict></plist>: the top dict's own
  // keys only; a document that is not well-formed gives no value.
  QXmlStreamReader xml(QByteArray::fromRawData(plist.data(), static_cast<qsizetype>(plist.size())));
  const QString wanted = QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
  std::optional<QString> found;
  if (xml.readNextStartElement() && xml.name() == QLatin1String("plist") && xml.readNextStartElement() &&
      xml.name() == QLatin1String("dict")) {
    while (xml.readNextStartElement()) {
      if (xml.name() != QLatin1String("key")) {
        // Skipping the whole element keeps the keys of nested dictionaries out of the search.
        xml.skipCurrentElement();
        continue;
      }
      const QString name = xml.readElementText();
      if (!xml.readNextStartElement()) {
        break;
      }
      if (name == wanted) {
        if (xml.name() == QLatin1String("string")) {
          found = xml.readElementText();
        }
        // The first matching key decides: if its value is not a string, the search ends with
        // nothing rather than looking for a later duplicate.
        break;
      }
      xml.skipCurrentElement();
    }
  }
  // Reading to the end makes a well-formedness error anywhere in the document, including one after
  // the value, show up in hasError.
  while (!xml.atEnd()) {
    xml.readNext();
  }
  if (!found || xml.hasError()) return std::nullopt;
  return found->toStdString();
}

std::optional<std::string> displayNameInInfoPlist(std::string_view plist) {
  const std::optional<std::string> name = textInInfoPlist(plist, "CFBundleDisplayName");
  if (!name) return std::nullopt;
  return fitDisplayName(QString::fromStdString(*name));
}

std::optional<std::string> iconInDesktopEntry(std::string_view entry) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  const auto trim = [&](std::string_view text) {
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
  };
  bool inGroup = false;
  while (!entry.empty()) {
    const std::size_t end = entry.find('\n');
    const std::string_view line = trim(entry.substr(0, end));
    entry = end == std::string_view::npos ? std::string_view{} : entry.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inGroup = line == "[Desktop Entry]";
      continue;
    }
    if (!inGroup) continue;
    const std::size_t equals = line.find('=');
    // Key and value are trimmed, so "Icon = name" matches, but a key such as "Icon[xx]" does not.
    // The first Icon line in the group decides, even when its value is empty.
    if (equals == std::string_view::npos || trim(line.substr(0, equals)) != "Icon") continue;
    const std::string_view value = trim(line.substr(equals + 1));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace kvr::host
