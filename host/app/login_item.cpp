/*
 * Manages an XDG autostart desktop entry that starts the client with the login-item argument.
 * registerItem writes the entry atomically under the config home, unregisterItem deletes it, and
 * isEnabled reads it back with a size-limited parser. An entry counts only with an Application
 * type, neither hidden nor disabled, and an Exec whose first argument, once splitExec undoes the
 * quoting applied by autostartEntry, equals the executable.
 */
#include "host/app/login_item.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <kelvora/build_settings.h>

namespace kvr::host {
namespace {

// Entries over 64 KiB are not parsed.
constexpr qint64 kMaxEntryBytes = 64 * 1024;

// A value in a desktop entry: '\' escapes as "\\", and no line breaks.
QString escapeValue(const QString& text) {
  QString out = text;
  out.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
  return out;
}

QString unescapeValue(const QString& text) {
  QString out;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // A lone backslash at the end is kept as it is.
    if (c != QLatin1Char('\\') || i + 1 == text.size()) {
      out += c;
      continue;
    }
    const QChar n = text[++i];
    if (n == QLatin1Char('s')) out += QLatin1Char(' ');
    else if (n == QLatin1Char('n')) out += QLatin1Char('\n');
    else if (n == QLatin1Char('t')) out += QLatin1Char('\t');
    else if (n == QLatin1Char('r')) out += QLatin1Char('\r');
    else if (n == QLatin1Char('\\')) out += QLatin1Char('\\');
    else {
      // An unknown escape keeps both characters, so a backslash before x stays a backslash and x.
      out += c;
      out += n;
    }
  }
  return out;
}

// One argument of an Exec command: quoted, with '"', '`', '$' and '\' escaped
// inside the quotes and '%' doubled (field codes).
QString quoteArgument(const QString& argument) {
  QString out = QStringLiteral("\"");
  for (const QChar c : argument) {
    if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) {
      out += QLatin1Char('\\');
    }
    out += c;
    // A path containing 50%off is written as 50%%off inside quotes, which splitExec turns back
    // into 50%off.
    if (c == QLatin1Char('%')) out += QLatin1Char('%');
  }
  return out + QLatin1Char('"');
}

QString bundleIdentifier() { return QStringLiteral(KVR_REVERSE_DOMAIN_PREFIX ".kelvoraClient"); }

// The "Desktop Entry" group's keys; none when the file is not such an entry.
std::optional<QHash<QString, QString>> readEntry(const QString& path) {
  QFile file(path);
  // Oversized files are rejected before reading, and reading one byte past the limit catches a
  // file that grew after the size check.
  if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxEntryBytes) return std::nullopt;
  const QByteArray bytes = file.read(kMaxEntryBytes + 1);
  if (bytes.size() > kMaxEntryBytes) return std::nullopt;
  QHash<QString, QString> keys;
  bool inMainGroup = false;
  bool sawMainGroup = false;
  for (const QByteArray& raw : bytes.split('\n')) {
    const QString line = QString::fromUtf8(raw).trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) continue;
    if (line.startsWith(QLatin1Char('['))) {
      // Only keys under [Desktop Entry] are kept; any other group header stops collecting until
      // that header appears again.
      inMainGroup = line == QLatin1String("[Desktop Entry]");
      sawMainGroup = sawMainGroup || inMainGroup;
      continue;
    }
    if (!inMainGroup) continue;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    // A line with no '=' or an empty key makes the whole file unreadable, not just that line.
    if (eq <= 0) return std::nullopt;
    const QString key = line.left(eq).trimmed();
    // The first occurrence of a key wins; later duplicates are ignored.
    if (!keys.contains(key)) keys.insert(key, unescapeValue(line.mid(eq + 1).trimmed()));
  }
  if (!sawMainGroup) return std::nullopt;
  return keys;
}

}  // namespace

QString userConfigHome() {
  const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored in favour of ~/.config.
  if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg)) return xdg;
  return QDir::home().filePath(QStringLiteral(".config"));
}

QString autostartEntry(const QString& executable) {
  // The executable is quoted for Exec and then value-escaped, so each backslash added by quoting
  // is doubled again; isEnabled reverses this with unescapeValue then splitExec. For /a b/k the
  // line holds the quoted "/a b/k" followed by the login argument.
  return QStringLiteral(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=Kelvora\n"
             "Comment=Kelvora VPN\n"
             "Exec=%1 %2\n"
             "Terminal=false\n"
             "X-GNOME-Autostart-enabled=true\n")
      .arg(escapeValue(quoteArgument(executable)), QLatin1String(kLoginItemArgument));
}

std::optional<QStringList> splitExec(const QString& exec) {
  QStringList args;
  QString current;
  bool inArgument = false;
  bool quoted = false;
  for (qsizetype i = 0; i < exec.size(); ++i) {
    const QChar c = exec[i];
    // Inside quotes only the closing quote and escapes of '"', '`', '$' and '\' are accepted; any
    // other escape, or a backslash at the end, rejects the whole command.
    if (quoted) {
      if (c == QLatin1Char('"')) {
        quoted = false;
      } else if (c == QLatin1Char('\\')) {
        if (i + 1 == exec.size()) return std::nullopt;
        const QChar n = exec[++i];
        if (n != QLatin1Char('"') && n != QLatin1Char('`') && n != QLatin1Char('$') && n != QLatin1Char('\\')) {
          return std::nullopt;
        }
        current += n;
      } else {
        current += c;
      }
    } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
      if (inArgument) args << current;
      current.clear();
      inArgument = false;
      continue;
    } else if (c == QLatin1Char('"')) {
      quoted = true;
    } else {
      current += c;
    }
    // This applies inside and outside quotes alike.
    if (c == QLatin1Char('%')) {
      // "%%" is a literal '%'; other field codes are not ours.
      if (i + 1 < exec.size() && exec[i + 1] == QLatin1Char('%')) ++i;
    }
    inArgument = true;
  }
  // An unclosed quote rejects the command.
  if (quoted) return std::nullopt;
  if (inArgument) args << current;
  return args;
}

LoginItem::LoginItem(QString configHome, QString executable)
    : configHome_(std::move(configHome)), executable_(std::move(executable)) {}

QString LoginItem::entryPath() const {
  // The file name comes from the bundle identifier, so there is a single entry per config home.
  return QDir(configHome_).filePath(QStringLiteral("autostart/%1.desktop").arg(bundleIdentifier()));
}

bool LoginItem::isEnabled() const {
  const auto keys = readEntry(entryPath());
  if (!keys) return false;
  if (keys->value(QStringLiteral("Type")) != QLatin1String("Application")) return false;
  if (keys->value(QStringLiteral("Hidden")) == QLatin1String("true")) return false;
  if (keys->value(QStringLiteral("X-GNOME-Autostart-enabled")) == QLatin1String("false")) return false;
  const auto args = splitExec(keys->value(QStringLiteral("Exec")));
  // Only an entry whose program is exactly this executable path counts; one left for another path
  // reads as disabled.
  return args && !args->isEmpty() && args->front() == executable_;
}

bool LoginItem::registerItem() const {
  // A path that a desktop entry cannot carry on one line cannot be registered.
  if (!QDir::isAbsolutePath(executable_) || executable_.contains(QLatin1Char('\n')) ||
      executable_.contains(QLatin1Char('\r'))) {
    return false;
  }
  // The autostart folder is created if needed; QSaveFile then replaces the entry only on commit.
  if (!QDir().mkpath(QFileInfo(entryPath()).path())) return false;
  QSaveFile file(entryPath());
  if (!file.open(QIODevice::WriteOnly)) return false;
  const QByteArray bytes = autostartEntry(executable_).toUtf8();
  if (file.write(bytes) != bytes.size()) return false;
  return file.commit();
}

bool LoginItem::unregisterItem() const {
  QFile file(entryPath());
  // A missing entry already means unregistered, so it reports success.
  if (!file.exists()) return true;
  return file.remove();
}

}  // namespace kvr::host
