/*
 * Keeps the signal table inside a PNG picture as text chunks and gets it back. For saving, the
 * table becomes key and value entries with one piece per row joined by "|", which libpng writes
 * ahead of the pixels. For loading, the chunks are walked by hand without decoding the picture,
 * the row entries are parsed into a separate structure, and that is copied into the table last.
 * The checks on loaded data throw SnapshotError, so a bad file is refused before the copy. Two
 * orders matter: snapshot_save_problem before writing, because a "|" inside a text would shift the
 * rows, and parsing before apply_snapshot_rows, which checks nothing itself.
 */
#include "shellFrame_snapshot.h"

#include <QColor>
#include <QTextCodec>

#include <png.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>

namespace {

// Text chunks larger than this are refused: no snapshot comes near it.
constexpr std::uint32_t kMaxTextChunk = 16u << 20;
// The registered MIB number by which QTextCodec finds its UTF-8 codec.
constexpr int kUtf8Mib = 106;

// Values 7, 8 and 9 give "7|8|9". An empty value still gets its separators, because a piece's
// position is the only record of its row.
template <typename F> std::string join_rows(const TableData &data, F &&value) {
    std::string out;
    for (std::size_t i = 0; i < data.tableData.size(); ++i) {
        if (i)
            out += '|';
        out += value(data.tableData[i]);
    }
    return out;
}

// The reverse of join_rows. "a||b" gives "a", "" and "b", and an empty text gives one empty piece,
// so the result has at least one element.
std::vector<std::string> split_pieces(const std::string &text) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (true) {
        const std::size_t bar = text.find('|', start);
        pieces.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos)
            return pieces;
        start = bar + 1;
    }
}

// Closes the file on early exits and drops the result of fclose. Where that result matters,
// write_png_with_text releases the pointer and closes by itself.
struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// libpng requires that its error handler does not return. Throwing takes the place of its usual
// longjmp, so the guards in write_png_with_text free the writer and close the file.
[[noreturn]] void png_throw(png_structp, png_const_charp message) {
    throw std::runtime_error(message);
}
// Warnings are dropped and writing goes on.
void png_ignore_warning(png_structp, png_const_charp) {}

// Latin-1 bytes of a UTF-8 text, or nothing when a character lies above U+00FF.
std::optional<std::string> to_latin1(const std::string &utf8) {
    // The test runs over UTF-16 units. Characters beyond the basic plane are stored as surrogates,
    // which lie far above 0xFF, so they are caught too. "°C" passes, "温度" does not.
    const QString s = QString::fromStdString(utf8);
    for (QChar c : s)
        if (c.unicode() > 0xFF)
            return std::nullopt;
    const QByteArray b = s.toLatin1();
    return std::string(b.constData(), static_cast<std::size_t>(b.size()));
}

// Each byte is one character, so this cannot fail, but the result can grow: the byte 0xB0 becomes
// two bytes in UTF-8.
std::string latin1_to_utf8(const char *p, std::size_t n) {
    return QString::fromLatin1(p, static_cast<int>(n)).toStdString();
}

// A text chunk that cannot be read, named by its entry's key.
SnapshotError broken_entry(const std::string &key, const std::string &what) {
    return SnapshotError("SyntaxError: " + what + " in the text entry '" + key + "'");
}

// Unpacks in pieces of 64 KiB and checks the total after each one. A small chunk that expands
// enormously is therefore stopped at most one piece past kMaxTextChunk.
std::string inflate_bounded(const unsigned char *p, std::size_t n, const std::string &key) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK)
        throw broken_entry(key, "cannot decompress");
    std::string out;
    std::array<char, 65536> buf;
    // The cast is for zlib's non-const input pointer; inflate does not write to the input.
    zs.next_in = const_cast<unsigned char *>(p);
    zs.avail_in = static_cast<uInt>(n);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        zs.next_out = reinterpret_cast<unsigned char *>(buf.data());
        zs.avail_out = static_cast<uInt>(buf.size());
        rc = inflate(&zs, Z_NO_FLUSH);
        // An empty input also ends here, because zlib then reports that it can make no progress.
        // Like every exit from the loop, this one calls inflateEnd first, or zlib's state would
        // leak.
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&zs);
            throw broken_entry(key, "corrupt compressed text");
        }
        // avail_out is the room left over, so the difference is the number of bytes produced in
        // this round.
        out.append(buf.data(), buf.size() - zs.avail_out);
        if (out.size() > kMaxTextChunk) {
            inflateEnd(&zs);
            throw broken_entry(key, "text too large");
        }
        // The input is used up, the buffer still has room and no end marker came, so the stream
        // was cut short. With a full buffer zlib may be holding more output, and the loop must go
        // round again.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            inflateEnd(&zs);
            throw broken_entry(key, "truncated compressed text");
        }
    }
    inflateEnd(&zs);
    return out;
}

std::uint32_t be32(const unsigned char *p) {
    // PNG stores numbers with the highest byte first: 00 00 01 0D is 269. The bytes are widened
    // before the shift, since a first byte of 0x80 or more would overflow an int.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

bool is_utf8(const std::string &text) {
    QTextCodec::ConverterState state;
    QTextCodec::codecForMib(kUtf8Mib)->toUnicode(text.data(), static_cast<int>(text.size()), &state);
    // invalidChars counts bad sequences. remainingChars catches one cut off at the end of the
    // text, such as a lone 0xE6, which would otherwise pass.
    return state.invalidChars == 0 && state.remainingChars == 0;
}

// The program writes every entry as UTF-8 (tEXt holds Latin-1, which reads
// as UTF-8 text): an entry that is not cannot come from it.
const std::string &require_entry(const std::map<std::string, std::string> &entries, const char *key) {
    // The reference returned below points into the map, so it is valid as long as the map and this
    // entry are.
    auto it = entries.find(key);
    if (it == entries.end())
        throw SnapshotError(std::string("KeyError: '") + key + "'");
    if (!is_utf8(it->second))
        throw SnapshotError(std::string("UnicodeDecodeError: the text entry '") + key + "' is not valid UTF-8");
    return it->second;
}

// The pieces of one row entry; more than MAXLINE pieces cannot belong to the table.
std::vector<std::string> row_pieces(const std::map<std::string, std::string> &entries, const char *key) {
    auto pieces = split_pieces(require_entry(entries, key));
    // Fewer pieces are allowed and set just the first rows. apply_snapshot_rows has no bounds
    // check of its own and relies on this limit.
    if (pieces.size() > static_cast<std::size_t>(MAXLINE))
        throw SnapshotError(std::string("IndexError: list index out of range (") + key + " has " +
                            std::to_string(pieces.size()) + " values)");
    return pieces;
}

int int_piece(const std::string &piece) {
    auto v = parse_int(piece);
    // The parsed value is wider than int, so 3000000000 is refused here instead of wrapping in the
    // cast below.
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
        throw SnapshotError("ValueError: invalid literal for int() with base 10: '" + piece + "'");
    return static_cast<int>(*v);
}

// A tag name or description no longer than a slot holds.
QString text_piece(const char *key, std::size_t row, const std::string &piece) {
    // The length is counted in UTF-16 units, not in bytes of the file. The row index starts at 0
    // and is raised by one for the message.
    QString text = QString::fromStdString(piece);
    if (text.size() > kMaxTagText)
        throw SnapshotError(std::string("ValueError: the ") + key + " of row " + std::to_string(row + 1) + " has " +
                            std::to_string(text.size()) + " characters, more than the " + std::to_string(kMaxTagText) +
                            " a row holds");
    return text;
}

// Checks the form of the number and nothing more; upper and lower limits are not compared with
// each other anywhere in the parsing.
double float_piece(const std::string &piece) {
    auto v = parse_double(std::string_view(piece));
    if (!v)
        throw SnapshotError("ValueError: could not convert string to float: '" + piece + "'");
    return *v;
}

constexpr int kMaxLineWidth = 20;

} // namespace

// The row keys must match those in parse_snapshot_entries, or saved files can no longer be loaded.
// save_time, end_time, duration_sec, fresh_rate, Cursor and Current are written but not read back
// into the table.
SnapshotEntries build_snapshot_metadata(const TableData &data, qint64 save_time) {
    const TimeInfo &t = data.timeInfo;
    SnapshotEntries e;
    e.emplace_back("save_time", local_time_text(save_time));
    // A missing end time is written as "None", which keeps it apart from a stored -1.
    e.emplace_back("end_time", t.endtime ? std::to_string(*t.endtime) : std::string("None"));
    e.emplace_back("duration_sec", std::to_string(t.duration_sec));
    e.emplace_back("fresh_rate", std::to_string(t.fresh_rate));
    e.emplace_back("DBID", join_rows(data, [](const TableDatum &d) { return std::to_string(d.DBID); }));
    e.emplace_back("TagName", join_rows(data, [](const TableDatum &d) { return d.TagName.toStdString(); }));
    e.emplace_back("Description", join_rows(data, [](const TableDatum &d) { return d.Description.toStdString(); }));
    e.emplace_back("Cursor", join_rows(data, [](const TableDatum &d) { return number_text(d.Cursor); }));
    e.emplace_back("Current", join_rows(data, [](const TableDatum &d) { return number_text(d.Current); }));
    e.emplace_back("UpperLimit", join_rows(data, [](const TableDatum &d) { return number_text(d.UpperLimit); }));
    e.emplace_back("LowerLimit", join_rows(data, [](const TableDatum &d) { return number_text(d.LowerLimit); }));
    e.emplace_back("Color", join_rows(data, [](const TableDatum &d) { return d.Color.toStdString(); }));
    // The style goes out as its number, so a solid line is "1"; parse_pen_style takes that form as
    // well as names.
    e.emplace_back("LineStyle",
                   join_rows(data, [](const TableDatum &d) { return std::to_string(static_cast<int>(d.LineStyle)); }));
    e.emplace_back("LineWidth", join_rows(data, [](const TableDatum &d) { return std::to_string(d.LineWidth); }));
    return e;
}

// Returns the first problem found, or an empty string when there is none. Just the three free text
// fields are tested, as the numeric ones cannot hold a "|".
QString snapshot_save_problem(const TableData &data) {
    for (std::size_t i = 0; i < data.tableData.size(); ++i) {
        const TableDatum &d = data.tableData[i];
        for (const auto &[field, text] : {std::pair<const char *, const QString &>{"tag name", d.TagName},
                                          {"description", d.Description},
                                          {"colour", d.Color}}) {
            // A tag "A|B" in row 3 would come back as two pieces: row 3 would read "A", row 4 "B",
            // and the names of all later rows would move down by one.
            if (text.contains(QLatin1Char('|')))
                return QStringLiteral("Row %1: the %2 \"%3\" contains \"|\", which a snapshot cannot store.")
                    .arg(i + 1)
                    .arg(QString::fromLatin1(field), text);
        }
    }
    return {};
}

void write_png_with_text(const std::string &path, const QImage &image, const SnapshotEntries &entries) {
    // Gives four channels of 8 bits, which is what the header below declares, whatever format the
    // caller passed.
    const QImage rgba = image.convertToFormat(QImage::Format_RGBA8888);
    // Tested before the file is opened, because opening with "wb" would already have emptied an
    // existing file.
    if (rgba.isNull() || rgba.width() <= 0 || rgba.height() <= 0)
        throw std::runtime_error("nothing to save: the picture is empty");

    FilePtr file(std::fopen(path.c_str(), "wb"));
    if (!file)
        throw std::system_error(errno, std::generic_category(), "cannot open " + path);

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_throw, png_ignore_warning);
    if (!png)
        throw std::runtime_error("cannot create the PNG writer");
    png_infop info = png_create_info_struct(png);
    // Holds the addresses of both pointers, because the destroy function takes them that way. It
    // stands before the check of info, so the writer is freed even if info could not be created.
    // Declared after the file, it also runs before the file closes.
    struct Guard {
        png_structp *png;
        png_infop *info;
        ~Guard() { png_destroy_write_struct(png, info); }
    } guard{&png, &info};
    if (!info)
        throw std::runtime_error("cannot create the PNG writer");

    png_init_io(png, file.get());
    png_set_IHDR(png, info, static_cast<png_uint_32>(rgba.width()), static_cast<png_uint_32>(rgba.height()), 8,
                 PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);

    // Chunk texts must outlive png_write_info.
    std::vector<std::string> keys, texts;
    // Reserving is required, not just faster. The chunks keep raw pointers into these strings, and
    // a short string stores its characters inside the object, so a reallocation during push_back
    // would leave those pointers dangling.
    keys.reserve(entries.size());
    texts.reserve(entries.size());
    std::vector<png_text> chunks(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        keys.push_back(entries[i].first);
        png_text &t = chunks[i];
        // Clears the fields that the chosen branch does not set.
        std::memset(&t, 0, sizeof t);
        t.key = keys.back().data();
        // Text that fits Latin-1 goes into a plain tEXt chunk, so "°C" takes two bytes. Any other
        // text is stored uncompressed as UTF-8 in an iTXt chunk, where "温度" takes six.
        if (auto latin1 = to_latin1(entries[i].second)) {
            texts.push_back(std::move(*latin1));
            t.compression = PNG_TEXT_COMPRESSION_NONE;
            t.text_length = texts.back().size();
        } else {
            texts.push_back(entries[i].second);
            t.compression = PNG_ITXT_COMPRESSION_NONE;
            t.itxt_length = texts.back().size();
            t.lang = const_cast<char *>("");
            t.lang_key = const_cast<char *>("");
        }
        t.text = texts.back().data();
    }
    // Set before png_write_info, which puts the text chunks ahead of the picture data.
    png_set_text(png, info, chunks.data(), static_cast<int>(chunks.size()));
    png_write_info(png, info);

    // libpng wants an array of row pointers. constScanLine gives the true start of each row, and
    // the cast is for the signature, as writing leaves the pixels alone.
    std::vector<png_bytep> rows(static_cast<std::size_t>(rgba.height()));
    for (int y = 0; y < rgba.height(); ++y)
        rows[static_cast<std::size_t>(y)] = const_cast<png_bytep>(rgba.constScanLine(y));
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);

    // Taken out of the smart pointer because buffered data may reach the disk as late as the flush
    // or the close, and an error there, such as a full disk, must be reported.
    std::FILE *f = file.release();
    const bool flushed = std::fflush(f) == 0;
    // Saved at once, as fclose may overwrite errno.
    const int err = errno;
    // fclose stands first in the condition, so the file is closed even after a failed flush. The
    // flush error is the one reported if both fail.
    if (std::fclose(f) != 0 || !flushed)
        throw std::system_error(flushed ? errno : err, std::generic_category(), "cannot write " + path);
}

std::map<std::string, std::string> read_png_text_entries(const std::string &path) {
    FilePtr file(std::fopen(path.c_str(), "rb"));
    if (!file)
        throw SnapshotError("FileNotFoundError: " + std::string(std::strerror(errno)) + ": '" + path + "'");
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    unsigned char head[8];
    if (std::fread(head, 1, 8, file.get()) != 8 || std::memcmp(head, signature, 8) != 0)
        throw SnapshotError("UnidentifiedImageError: cannot identify image file '" + path + "'");

    // Filled by assignment, so when a key occurs twice the later chunk wins.
    std::map<std::string, std::string> entries;
    bool first = true;
    std::vector<unsigned char> data;
    while (true) {
        // A chunk starts with four bytes of length and four of type. A file that ends before its
        // IEND chunk fails at this read.
        unsigned char hdr[8];
        if (std::fread(hdr, 1, 8, file.get()) != 8)
            throw SnapshotError("SyntaxError: truncated PNG file");
        const std::uint32_t length = be32(hdr);
        const std::string type(reinterpret_cast<const char *>(hdr + 4), 4);
        // PNG limits a chunk length to 31 bits.
        if (length > 0x7fffffffu)
            throw SnapshotError("SyntaxError: broken PNG chunk");
        // The first chunk of a PNG has to be IHDR with 13 bytes of data. Anything else is treated
        // as not being a picture, even though the signature matched.
        if (first && (type != "IHDR" || length != 13))
            throw SnapshotError("UnidentifiedImageError: cannot identify image file '" + path + "'");
        first = false;
        if (type == "IEND")
            break;
        if (type != "tEXt" && type != "zTXt" && type != "iTXt") {
            // Skip the chunk and its CRC without reading the picture.
            if (std::fseek(file.get(), static_cast<long>(length) + 4, SEEK_CUR) != 0)
                throw SnapshotError("SyntaxError: truncated PNG file");
            // Seeking beyond the end of a file normally succeeds, so a chunk cut short here shows
            // up at the next header read.
            continue;
        }
        // Checked before the resize, so a false length cannot claim more than 16 MiB of memory.
        if (length > kMaxTextChunk)
            throw SnapshotError("SyntaxError: text entry too large");
        data.resize(length);
        unsigned char crc_bytes[4];
        if ((length && std::fread(data.data(), 1, length, file.get()) != length) ||
            std::fread(crc_bytes, 1, 4, file.get()) != 4)
            throw SnapshotError("SyntaxError: truncated PNG file");
        // The checksum covers the type and the data but not the length, so it starts at the fifth
        // header byte.
        uLong crc = crc32(0L, hdr + 4, 4);
        crc = crc32(crc, data.data(), static_cast<uInt>(length));
        if (crc != be32(crc_bytes))
            throw SnapshotError("SyntaxError: broken PNG file (" + type + " checksum mismatch)");

        const auto *p = data.data();
        const auto *end = p + length;
        // The keyword ends at the first zero byte, and what follows depends on the chunk type.
        const auto *nul = static_cast<const unsigned char *>(std::memchr(p, 0, length));
        if (!nul)
            continue; // a text chunk without a keyword carries nothing usable
        const std::string key = latin1_to_utf8(reinterpret_cast<const char *>(p), static_cast<std::size_t>(nul - p));
        const unsigned char *q = nul + 1;
        if (type == "tEXt") {
            entries[key] = latin1_to_utf8(reinterpret_cast<const char *>(q), static_cast<std::size_t>(end - q));
        } else if (type == "zTXt") {
            // One byte after the keyword names the compression method, and 0 (deflate) is the one
            // PNG defines. A chunk that ends before it is refused as well.
            if (q >= end || *q != 0)
                throw broken_entry(key, "unknown compression method of a zTXt chunk");
            const std::string raw = inflate_bounded(q + 1, static_cast<std::size_t>(end - q - 1), key);
            // A zTXt chunk holds Latin-1 once unpacked, so it needs the same conversion as tEXt.
            entries[key] = latin1_to_utf8(raw.data(), raw.size());
        } else { // iTXt: flag, method, language\0, translated keyword\0, text
            // Ensures that the flag and method bytes exist before they are read below.
            if (end - q < 2)
                throw broken_entry(key, "broken iTXt chunk");
            const bool compressed = q[0] != 0;
            if (compressed && q[1] != 0)
                throw broken_entry(key, "unknown compression method of an iTXt chunk");
            q += 2;
            // Steps over the language and the translated keyword, both ended by a zero byte. The
            // text after them has no terminator, so its length comes from the end of the chunk.
            for (int skip = 0; skip < 2; ++skip) {
                const auto *z =
                    static_cast<const unsigned char *>(std::memchr(q, 0, static_cast<std::size_t>(end - q)));
                if (!z)
                    throw broken_entry(key, "broken iTXt chunk");
                q = z + 1;
            }
            // iTXt is meant to be UTF-8 already and is stored unconverted. Whether it really is
            // gets checked by require_entry, when a key is asked for.
            entries[key] = compressed
                               ? inflate_bounded(q, static_cast<std::size_t>(end - q), key)
                               : std::string(reinterpret_cast<const char *>(q), static_cast<std::size_t>(end - q));
        }
    }
    return entries;
}

// Accepts a number or a name with its prefix: "2" and "PenStyle.DashLine" both give Qt::DashLine.
// "7" lies past the last style and is refused.
Qt::PenStyle parse_pen_style(const std::string &value) {
    static const std::pair<const char *, Qt::PenStyle> names[] = {
        {"NoPen", Qt::NoPen},
        {"SolidLine", Qt::SolidLine},
        {"DashLine", Qt::DashLine},
        {"DotLine", Qt::DotLine},
        {"DashDotLine", Qt::DashDotLine},
        {"DashDotDotLine", Qt::DashDotDotLine},
        {"CustomDashLine", Qt::CustomDashLine},
    };
    // Plain digits only, so a sign or a space fails the test and the number below cannot be
    // negative.
    const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    if (digits) {
        auto n = parse_int(value);
        if (!n || *n > static_cast<long long>(Qt::CustomDashLine))
            throw SnapshotError("ValueError: " + value + " is not a valid PenStyle");
        return static_cast<Qt::PenStyle>(*n);
    }
    static const std::string prefix = "PenStyle.";
    if (value.compare(0, prefix.size(), prefix) == 0) {
        // The name ends at the next dot, if there is one, so "PenStyle.DashLine.x" reads as
        // DashLine.
        const std::size_t dot = value.find('.', prefix.size());
        const std::string name =
            value.substr(prefix.size(), dot == std::string::npos ? std::string::npos : dot - prefix.size());
        for (const auto &[n, style] : names)
            if (name == n)
                return style;
        throw SnapshotError("AttributeError: PenStyle has no style '" + name + "'");
    }
    // Everything else lands here, including an empty piece and a name without the prefix.
    throw SnapshotError("ValueError: 无法解析 PenStyle: " + value);
}

// The first missing or bad entry throws and the half-filled result is dropped, so the caller's
// table stays as it was. The lists may differ in length, as each entry is taken on its own.
SnapshotRows parse_snapshot_entries(const std::map<std::string, std::string> &entries) {
    SnapshotRows rows;
    for (const auto &piece : row_pieces(entries, "DBID"))
        rows.DBID.push_back(int_piece(piece));
    // The current size of the list is the index of the row being read, which text_piece needs for
    // its message.
    for (const auto &piece : row_pieces(entries, "TagName"))
        rows.TagName.push_back(text_piece("TagName", rows.TagName.size(), piece));
    for (const auto &piece : row_pieces(entries, "Description"))
        rows.Description.push_back(text_piece("Description", rows.Description.size(), piece));
    for (const auto &piece : row_pieces(entries, "UpperLimit"))
        rows.UpperLimit.push_back(float_piece(piece));
    for (const auto &piece : row_pieces(entries, "LowerLimit"))
        rows.LowerLimit.push_back(float_piece(piece));
    for (const auto &piece : row_pieces(entries, "Color")) {
        // Colours end up in painting and style sheets: only real colour names pass.
        const QString name = QString::fromStdString(piece);
        if (!QColor::isValidColor(name))
            throw SnapshotError("ValueError: invalid colour '" + piece + "'");
        rows.Color.push_back(name);
    }
    for (const auto &piece : row_pieces(entries, "LineStyle"))
        rows.LineStyle.push_back(parse_pen_style(piece));
    for (const auto &piece : row_pieces(entries, "LineWidth")) {
        const int w = int_piece(piece);
        // Both ends are allowed: 1 and 20 pass, 0 and 21 are refused.
        if (w < 1 || w > kMaxLineWidth)
            throw SnapshotError("ValueError: line width " + piece + " outside 1.." + std::to_string(kMaxLineWidth));
        rows.LineWidth.push_back(w);
    }
    return rows;
}

void apply_snapshot_rows(const SnapshotRows &rows, TableData &data) {
    // No list may be longer than the table; row_pieces has limited them. Fields without a list,
    // such as Show, keep their values.
    auto &t = data.tableData;
    // A short entry sets only its first rows.
    auto put = [&t](const auto &values, auto field) {
        for (std::size_t i = 0; i < values.size(); ++i)
            t[i].*field = values[i];
    };
    put(rows.DBID, &TableDatum::DBID);
    put(rows.TagName, &TableDatum::TagName);
    put(rows.Description, &TableDatum::Description);
    // Old readings belong to the tags a row had before, so they are cleared on all rows, also
    // those beyond the end of a short entry.
    for (auto &d : t) {
        d.Cursor = kNaN;
        d.Current = kNaN;
    }
    put(rows.UpperLimit, &TableDatum::UpperLimit);
    put(rows.LowerLimit, &TableDatum::LowerLimit);
    put(rows.Color, &TableDatum::Color);
    put(rows.LineStyle, &TableDatum::LineStyle);
    put(rows.LineWidth, &TableDatum::LineWidth);
}
