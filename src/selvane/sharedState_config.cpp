#include "sharedState_config.h"

#include "sharedState.h"

#include <QFile>
#include <QSaveFile>
#include <QTextCodec>

// Only the char interface is used; the text is checked to be UTF-8 before parsing.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION // the header holds the template bodies only under this switch
#include <SimpleIni.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace {

using Kind = ConfigFileError::Kind;

std::string reason(int err) {
    return std::generic_category().message(err);
}

ConfigFileError unreadable(const std::string &path, const std::string &why) {
    return ConfigFileError(Kind::unreadable, "Cannot read configuration file " + path + ": " + why);
}

ConfigFileError too_large(const std::string &path) {
    return unreadable(path, "larger than 1 MiB");
}

ConfigFileError not_regular(const std::string &path) {
    return ConfigFileError(Kind::not_regular, "Configuration file is not a regular file: " + path);
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

// The whole file, refused unless it is a regular file of at most
// CONFIG_MAX_BYTES. A named pipe would block the reader until someone writes
// to it, and a device could be endless: neither is ever opened for a read
// that waits.
std::string read_bytes(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            throw ConfigFileError(Kind::absent, "Configuration file not found: " + path);
        throw unreadable(path, reason(err));
    }
    if (!S_ISREG(st.st_mode))
        throw not_regular(path);
    // Non-blocking, and checked again on the open file: the path may have
    // been replaced since the look above.
    const FdCloser file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0)
        throw unreadable(path, reason(errno));
    if (::fstat(file.fd, &st) != 0)
        throw unreadable(path, reason(errno));
    if (!S_ISREG(st.st_mode))
        throw not_regular(path);
    if (static_cast<unsigned long long>(st.st_size) > CONFIG_MAX_BYTES)
        throw too_large(path);

    std::string bytes;
    std::array<char, 65536> buf;
    while (true) {
        const ssize_t n = ::read(file.fd, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw unreadable(path, reason(errno));
        }
        if (n == 0)
            return bytes;
        bytes.append(buf.data(), static_cast<std::size_t>(n));
        if (bytes.size() > CONFIG_MAX_BYTES) // grew while being read
            throw too_large(path);
    }
}

bool is_utf8(const std::string &bytes) {
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.data(), static_cast<int>(bytes.size()), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool starts_with_bom(const std::string &bytes) {
    return bytes.compare(0, kBom.size(), kBom) == 0;
}

bool is_line_break(char c) {
    return c == '\r' || c == '\n';
}

// SimpleIni's white space: blanks and line breaks.
bool is_space(char c) {
    return c == ' ' || c == '\t' || is_line_break(c);
}

// A section header or a key as SimpleIni's parser finds it, with its place in
// the file: the content of its line ends at line_end, the next line starts at
// next (the same place on a last line without a line end).
struct IniItem {
    bool header = false;
    std::string name;
    std::size_t line_end = 0;
    std::size_t next = 0;
    std::size_t value_begin = 0; // keys: the value, blanks around excluded
    std::size_t value_end = 0;
};

// Walks the bytes the way SimpleIni's parser does (multi-line values, quotes
// and keys without "=" switched off, as our reader leaves them), so that an
// edit lands on the line the reader takes the value from. The write-back
// checks the outcome by reading the edited text again in any case.
std::vector<IniItem> scan_items(const std::string &b) {
    const std::size_t n = b.size();
    auto end_of_line = [&](std::size_t p) {
        while (p < n && !is_line_break(b[p]))
            ++p;
        return p;
    };
    auto after_line_break = [&](std::size_t p) {
        if (p >= n)
            return n;
        return p + (b[p] == '\r' && p + 1 < n && b[p + 1] == '\n' ? 2 : 1);
    };
    auto trimmed_end = [&](std::size_t begin, std::size_t end) {
        while (end > begin && is_space(b[end - 1]))
            --end;
        return end;
    };

    std::vector<IniItem> items;
    std::size_t p = starts_with_bom(b) ? kBom.size() : 0;
    while (p < n) {
        while (p < n && is_space(b[p]))
            ++p;
        if (p >= n)
            break;
        if (b[p] == ';' || b[p] == '#') { // a comment line
            p = end_of_line(p);
            continue;
        }
        if (b[p] == '[') {
            ++p;
            while (p < n && is_space(b[p])) // across line breaks, as the parser does
                ++p;
            const std::size_t name_begin = p;
            while (p < n && b[p] != ']' && !is_line_break(b[p]))
                ++p;
            if (p >= n || b[p] != ']')
                continue; // no header: the line is skipped
            IniItem item;
            item.header = true;
            item.name = b.substr(name_begin, trimmed_end(name_begin, p) - name_begin);
            item.line_end = end_of_line(p + 1);
            item.next = after_line_break(item.line_end);
            p = item.line_end;
            items.push_back(std::move(item));
            continue;
        }
        const std::size_t key_begin = p;
        while (p < n && b[p] != '=' && !is_line_break(b[p]))
            ++p;
        // A line without "=" is no key, nor is one that starts with it.
        if (p >= n || b[p] != '=')
            continue;
        if (p == key_begin) {
            p = end_of_line(p);
            continue;
        }
        IniItem item;
        item.name = b.substr(key_begin, trimmed_end(key_begin, p) - key_begin);
        ++p;
        while (p < n && (b[p] == ' ' || b[p] == '\t'))
            ++p;
        item.value_begin = p;
        item.line_end = end_of_line(p);
        item.value_end = trimmed_end(p, item.line_end);
        item.next = after_line_break(item.line_end);
        p = item.next;
        items.push_back(std::move(item));
    }
    return items;
}

// The file's first line end; "\n" when it has none.
std::string first_line_end(const std::string &b) {
    const std::size_t p = b.find_first_of("\r\n");
    if (p == std::string::npos || b[p] == '\n')
        return "\n";
    return p + 1 < b.size() && b[p + 1] == '\n' ? "\r\n" : "\r";
}

// Replaces the file at `path` with `text` through a temporary file beside it.
void replace_file(const std::string &path, const std::string &text, bool existed) {
    // The rename would replace a read-only file as long as the folder is
    // writable (and root passes every access check), so read-only is judged
    // from the permission bits.
    struct stat st {};
    const bool have_stat = existed && ::stat(path.c_str(), &st) == 0;
    if (have_stat && (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0)
        throw std::runtime_error("Configuration file is read-only: " + path);

    // QSaveFile writes a temporary file beside the target (following a
    // symbolic link), gives it the target's permissions and renames it over
    // the target on commit, so a failed write leaves the old file whole.
    QSaveFile file(QFile::decodeName(path.c_str()));
    if (!file.open(QIODevice::WriteOnly))
        throw std::runtime_error("Cannot write configuration file " + path + ": " + file.errorString().toStdString());
    if (have_stat && ::geteuid() == 0 && (st.st_uid != ::geteuid() || st.st_gid != ::getegid())) {
        // Run as root, the new file would belong to root and lock its owner out.
        if (::fchown(file.handle(), st.st_uid, st.st_gid) != 0)
            throw std::runtime_error("Cannot keep the owner of configuration file " + path);
    }
    if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !file.commit())
        throw std::runtime_error("Cannot write configuration file " + path + ": " + file.errorString().toStdString());
}

} // namespace

// ------------------------------------------------------------------ reading

ConfigValueError::ConfigValueError(std::string section_, std::string key_, std::string value_, std::string type_)
    : std::runtime_error("Invalid " + type_ + " for '" + key_ + "' in section [" + section_ + "]: '" + value_ + "'"),
      section(std::move(section_)), key(std::move(key_)), value(std::move(value_)), type(std::move(type_)) {}

ConfigIni ConfigIni::read(const std::string &path) {
    return parse(read_bytes(path), path);
}

ConfigIni ConfigIni::parse(std::string bytes, const std::string &path) {
    if (bytes.size() > CONFIG_MAX_BYTES)
        throw too_large(path);
    // SimpleIni copies bytes without checking them and stops at a NUL byte: a
    // rewrite must never drop what the reader silently skipped.
    if (bytes.find('\0') != std::string::npos || !is_utf8(bytes))
        throw ConfigFileError(Kind::not_text, "Configuration file is not UTF-8 text: " + path);
    CSimpleIniCaseA ini;
    ini.SetUnicode(true);
    if (ini.LoadData(bytes) < 0)
        throw ConfigFileError(Kind::not_ini, "Cannot parse configuration file: " + path);

    ConfigIni out;
    CSimpleIniCaseA::TNamesDepend sections;
    ini.GetAllSections(sections);
    for (const auto &section : sections) {
        auto &keys = out.values_[section.pItem];
        CSimpleIniCaseA::TNamesDepend names;
        ini.GetAllKeys(section.pItem, names);
        for (const auto &key : names)
            keys[key.pItem] = ini.GetValue(section.pItem, key.pItem, "");
    }
    out.bytes_ = std::move(bytes);
    return out;
}

std::optional<std::string> ConfigIni::text(const std::string &section, const std::string &key) const {
    const auto s = values_.find(section);
    if (s == values_.end())
        return std::nullopt;
    const auto k = s->second.find(key);
    if (k == s->second.end())
        return std::nullopt;
    return k->second;
}

namespace {

// A present value through `convert`; ConfigValueError when it gives nothing.
template <typename Convert>
auto strictly(const std::optional<std::string> &text, const std::string &section, const std::string &key,
              const char *type, Convert convert) -> decltype(convert(std::string())) {
    if (!text)
        return std::nullopt;
    auto v = convert(*text);
    if (!v)
        throw ConfigValueError(section, key, *text, type);
    return v;
}

} // namespace

std::optional<long long> ConfigIni::integer(const std::string &section, const std::string &key, long long min,
                                            long long max) const {
    return strictly(text(section, key), section, key, "integer", [&](const std::string &t) {
        const auto v = parse_int(t);
        return v && *v >= min && *v <= max ? v : std::nullopt;
    });
}

std::optional<double> ConfigIni::number(const std::string &section, const std::string &key) const {
    return strictly(text(section, key), section, key, "number",
                    [](const std::string &t) { return parse_double(std::string_view(t)); });
}

std::optional<bool> ConfigIni::boolean(const std::string &section, const std::string &key) const {
    return strictly(text(section, key), section, key, "boolean", [](const std::string &t) { return ini_bool(t); });
}

std::optional<bool> ini_bool(std::string_view text) {
    std::string s(strip_blanks(text));
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (s == "1" || s == "yes" || s == "true" || s == "on")
        return true;
    if (s == "0" || s == "no" || s == "false" || s == "off")
        return false;
    return std::nullopt;
}

// ------------------------------------------------------------------ write-back

std::string config_with_values(const std::string &bytes, const std::string &section, const ConfigValues &values) {
    struct Edit {
        std::size_t begin;
        std::size_t end;
        std::string text;
    };
    std::vector<Edit> edits;
    std::vector<bool> present(values.size(), false);
    const IniItem *anchor = nullptr; // the section's last header or key: missing keys go after it
    std::string current;             // keys before any header belong to the section ""
    const std::vector<IniItem> items = scan_items(bytes);
    for (const IniItem &item : items) {
        if (item.header) {
            current = item.name;
            if (current == section)
                anchor = &item;
            continue;
        }
        if (current != section)
            continue;
        anchor = &item;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (item.name == values[i].first) {
                edits.push_back({item.value_begin, item.value_end, values[i].second});
                present[i] = true;
            }
        }
    }

    const std::string eol = first_line_end(bytes);
    std::string added;
    if (!anchor)
        added = "[" + section + "]" + eol;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!present[i])
            added += values[i].first + " = " + values[i].second + eol;
    if (!added.empty()) {
        // After the anchor's line, or at the end of the file. A last line
        // without a line end gets one, and the added lines then end without.
        std::size_t at = anchor ? anchor->next : bytes.size();
        const std::size_t content_begin = starts_with_bom(bytes) ? kBom.size() : 0;
        const bool open_last_line = at == bytes.size() && bytes.size() > content_begin && !is_line_break(bytes.back());
        if (open_last_line) {
            added = eol + added.substr(0, added.size() - eol.size());
            if (anchor)
                at = anchor->line_end;
        }
        edits.push_back({at, at, added});
    }

    std::sort(edits.begin(), edits.end(), [](const Edit &a, const Edit &b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(bytes.size() + added.size() + 64);
    std::size_t pos = 0;
    for (const Edit &e : edits) {
        out.append(bytes, pos, e.begin - pos);
        out += e.text;
        pos = e.end;
    }
    out.append(bytes, pos, std::string::npos);
    return out;
}

void write_config_values(const std::string &path, const std::string &section, const ConfigValues &values) {
    // A line break would start a new line in the file, and with it a key or section of its own.
    for (const auto &kv : values)
        if (kv.second.find_first_of("\r\n") != std::string::npos)
            throw std::runtime_error("Value contains a line break: " + kv.second);

    ConfigIni before;
    bool existed = true;
    try {
        before = ConfigIni::read(path);
    } catch (const ConfigFileError &e) {
        if (e.kind != Kind::absent)
            throw;
        existed = false; // created with the section alone
    }
    const std::string edited = config_with_values(before.bytes(), section, values);

    // The edited text must read back as the old one with exactly these values
    // set: nothing else may change meaning, and nothing unreadable is written.
    ConfigIni expected = before;
    for (const auto &[key, value] : values)
        expected.values_[section][key] = value;
    bool same = false;
    try {
        same = ConfigIni::parse(edited, path) == expected;
    } catch (const ConfigFileError &) {
    }
    if (!same)
        throw std::runtime_error("Cannot store these values in configuration file " + path);
    replace_file(path, edited, existed);
}
