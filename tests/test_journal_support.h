// Small helpers shared by the logging tests: a temporary folder, a settable
// wall clock and file reading.
#pragma once

#include "journal_setup.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace journal_test {

namespace fs = std::filesystem;

// A fresh folder below the system's temporary folder, removed with its content.
class TempDir {
public:
    TempDir() {
        std::string templ = (fs::temp_directory_path() / "selvane-journal-XXXXXX").string();
        if (!::mkdtemp(templ.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = templ;
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const fs::path &path() const { return path_; }
    std::string str(const std::string &child = {}) const { return (child.empty() ? path_ : path_ / child).string(); }

private:
    fs::path path_;
};

// A wall clock the test sets by hand.
class FakeClock {
public:
    FakeClock(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) { set(y, mo, d, h, mi, s); }
    void set(int y, int mo, int d, int h = 12, int mi = 0, int s = 0) { *now_ = LocalDateTime{y, mo, d, h, mi, s}; }
    LocalClock clock() const {
        auto now = now_;
        return [now] { return *now; };
    }

private:
    std::shared_ptr<LocalDateTime> now_ = std::make_shared<LocalDateTime>();
};

inline std::string read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void write_file(const fs::path &p, const std::string &text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Names in a folder, sorted.
inline std::vector<std::string> names_in(const fs::path &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace journal_test
