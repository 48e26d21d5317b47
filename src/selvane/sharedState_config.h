// config.ini, the settings file that the logging set-up and the connection
// dialog both read: one strict reader (a regular file of at most 1 MiB, UTF-8
// text with an optional byte-order mark, parsed by SimpleIni), strict
// conversions of its values, and the write-back of single values in place on
// the file's own bytes. Which sections and keys exist, their defaults and the
// messages a user sees belong to the modules that read them.
#pragma once

#include <climits>
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Larger files are refused: no settings file comes near it, and reading one
// whole must not cost the memory of an arbitrary file.
inline constexpr std::size_t CONFIG_MAX_BYTES = std::size_t(1) << 20;

// A settings file that cannot be taken; what() names the path and the reason.
class ConfigFileError : public std::runtime_error {
public:
    enum class Kind {
        absent,      // nothing at the path
        not_regular, // a folder, named pipe, device or socket
        unreadable,  // cannot be opened or read, or larger than CONFIG_MAX_BYTES
        not_text,    // not UTF-8, or holds a NUL byte
        not_ini,     // the INI reader refused it
    };
    ConfigFileError(Kind kind, const std::string &message) : std::runtime_error(message), kind(kind) {}
    Kind kind;
};

// A value that is present but not of its key's type. what():
// "Invalid <type> for '<key>' in section [<section>]: '<value>'".
class ConfigValueError : public std::runtime_error {
public:
    ConfigValueError(std::string section, std::string key, std::string value, std::string type);
    std::string section;
    std::string key;
    std::string value; // as written, blanks around removed
    std::string type;  // "integer", "number" or "boolean"
};

// The sections and keys of one settings file, read once. Section and key
// names are compared exactly (letter case included); a key that occurs twice
// in a section gives its last value.
class ConfigIni {
public:
    // Throws ConfigFileError.
    static ConfigIni read(const std::string &path);
    // The same checks on bytes already read; `path` only names them in messages.
    static ConfigIni parse(std::string bytes, const std::string &path);

    // The file exactly as read, byte-order mark and line ends included.
    const std::string &bytes() const { return bytes_; }

    // The value, blanks around removed; nullopt when the section or the key is
    // absent. A key written with nothing after "=" gives the empty text.
    std::optional<std::string> text(const std::string &section, const std::string &key) const;
    // Strict reads: nullopt when absent, ConfigValueError when present but not
    // of the type (an empty value included).
    std::optional<long long> integer(const std::string &section, const std::string &key, long long min = LLONG_MIN,
                                     long long max = LLONG_MAX) const; // parse_int, within [min, max]
    std::optional<double> number(const std::string &section, const std::string &key) const; // parse_double
    std::optional<bool> boolean(const std::string &section, const std::string &key) const;  // ini_bool

    bool operator==(const ConfigIni &other) const { return values_ == other.values_; }

private:
    friend void write_config_values(const std::string &, const std::string &,
                                    const std::vector<std::pair<std::string, std::string>> &);
    std::string bytes_;
    std::map<std::string, std::map<std::string, std::string>> values_;
};

// A boolean as written in a settings file: 1/yes/true/on or 0/no/false/off in
// any letter case, blanks around allowed; anything else is nullopt.
std::optional<bool> ini_bool(std::string_view text);

using ConfigValues = std::vector<std::pair<std::string, std::string>>; // (key, value), in order

// `bytes` with each key of `values` set in `section`, edited in place: a
// key's every occurrence in the section gets the new value between the same
// key text, delimiter and trailing blanks, with its line end; missing keys are
// added after the section's last key; a missing section is added at the end.
// Nothing else changes: comments, blank lines, line ends and the byte-order
// mark stay as they were. Added lines take the file's first line end ("\n"
// when it has none).
std::string config_with_values(const std::string &bytes, const std::string &section, const ConfigValues &values);

// Writes `values` into `section` of the settings file at `path` by
// config_with_values, after checking that the edited file reads back with
// exactly these values changed. A missing file is created; an existing one is
// replaced atomically (a temporary file beside it, then a rename), keeping its
// permissions and owner, and a symbolic link is followed. Throws
// ConfigFileError when the present file cannot be read, std::runtime_error
// when a value holds a line break, the file is read-only or cannot be written.
void write_config_values(const std::string &path, const std::string &section, const ConfigValues &values);
