// An application's display name as read from its bundle: the value in its
// Info.plist, and the form in which any name is shown.
#pragma once

#include <QString>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kvr::host {

// A display name is cut after this many code points.
inline constexpr std::size_t kMaxDisplayNameLength = 255;

// "CFBundleDisplayName" among the top dictionary's own keys of the XML
// property list plist, when it is a text (the empty text too), fitted by
// fitDisplayName; nothing when it is missing, of another kind, or the
// document is not well-formed.
std::optional<std::string> displayNameInInfoPlist(std::string_view plist);

// The text under key among the top dictionary's own keys of the XML property
// list plist, unchanged (UTF-8); nothing when it is missing, of another kind,
// or the document is not well-formed.
std::optional<std::string> textInInfoPlist(std::string_view plist, std::string_view key);

// The "Icon" key of the "[Desktop Entry]" group of a desktop entry file, its
// first occurrence, without surrounding blanks; nothing when the group or the
// key is missing or empty.
std::optional<std::string> iconInDesktopEntry(std::string_view entry);

// name without control, line-separator and bidirectional-control characters
// (a name must not reorder the text around it), cut after
// kMaxDisplayNameLength code points; UTF-8.
std::string fitDisplayName(const QString& name);

}  // namespace kvr::host
