/*
 * Reads a historian's catalogue and aggregate tables from PostgreSQL, with the time arithmetic
 * this needs. An aggregate read builds its SQL from checked names, and copy_out passes the binary
 * stream to BinaryCopyReader::feed, which cuts it into fields and calls back once a row; the
 * callback decodes them into an AggRow for the caller. Times are whole microseconds or seconds
 * since 1970 and are rounded with floor_div, so earlier times round down too. A read on a caller's
 * connection rolls back when it fails.
 */
#include "histlink/histlink.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <exception>
#include <limits>

namespace histlink {

namespace {

// C++ division rounds towards zero, which would put times just before 1970 in the wrong bucket: -1
// / 60 is 0, while this gives -1. b must not be 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(std::int64_t z, int &y, unsigned &m, unsigned &d) {
    // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last and does not
    // shift the months before it.
    z += 719468;
    // An era is 400 years, always 146097 days. The correction for negative z makes the division
    // round down, so doe stays within 0..146096.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. Day 0 (1970-01-01) has doe 135080, which
    // gives (135080 - 92 + 3 - 0) / 365 = 369, in era 4 the March-based year 1969.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months from March on repeat a pattern of 153 days in five months. Continuing with day 0: doy
    // is 306, mp is 10, and so d is 1 and m is 1.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they add one: 1969 becomes
    // 1970.
    y = static_cast<int>(yy + (m <= 2));
}

} // namespace

// ---------------------------------------------------------------- AwareTime

std::int64_t AwareTime::floor_seconds() const {
    return floor_div(epoch_us, 1000000);
}

std::string AwareTime::iso() const {
    // Shifts to local time first, so that the date and clock fields agree with the offset printed
    // after them.
    const std::int64_t local_us = epoch_us + static_cast<std::int64_t>(utc_offset_sec) * 1000000;
    const std::int64_t secs = floor_div(local_us, 1000000);
    // Floor division keeps the fraction and the second of day from going negative: -1 us at offset
    // 0 prints as 1969-12-31T23:59:59.999999+00:00.
    const std::int64_t frac = local_us - secs * 1000000;
    const std::int64_t days = floor_div(secs, 86400);
    const std::int64_t sod = secs - days * 86400;
    int y;
    unsigned m, d;
    civil_from_days(days, y, m, d);
    // The sign is printed on its own, so the hours and minutes come from the absolute value: -5400
    // becomes -01:30.
    const int off = std::abs(utc_offset_sec);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lld%c%02d:%02d", y, m, d,
                  static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60),
                  static_cast<long long>(frac), utc_offset_sec < 0 ? '-' : '+', off / 3600, off / 60 % 60);
    return buf;
}

// ---------------------------------------------------------------- binary COPY

void BinaryCopyReader::feed(const char *data, std::size_t size) {
    // Only header_done_ and ended_ carry over between calls, so each chunk must end on a row
    // boundary and the first must hold the entire header. A row split over two chunks throws.
    const char *p = data;
    const char *const end = data + size;
    // Compares lengths rather than computing p + n, which could point past the buffer. It must run
    // before each read.
    auto need = [&](std::size_t n) {
        if (static_cast<std::size_t>(end - p) < n)
            throw Error("COPY data: row cut short");
    };
    if (!header_done_) {
        // Signature, flags, length of the header extension, the extension.
        static const char signature[] = "PGCOPY\n\377\r\n";
        // 11 bytes of signature, 4 of flags and 4 of extension length. The signature's last byte
        // is zero, supplied by the string literal's own terminator.
        need(19);
        if (std::memcmp(p, signature, 11) != 0)
            throw Error("COPY data: bad signature");
        const std::int32_t ext = read_be_int32(p + 15);
        if (ext < 0)
            throw Error("COPY data: bad header");
        p += 19;
        need(static_cast<std::size_t>(ext));
        p += ext;
        header_done_ = true;
    }
    // Reused for each row, so entries beyond the current row's count may be left from an earlier
    // one.
    std::array<Field, kMaxFields> fields{};
    while (p != end) {
        if (ended_)
            throw Error("COPY data: bytes after the end");
        need(2);
        std::uint16_t raw_count;
        std::memcpy(&raw_count, p, 2);
        const auto count = static_cast<std::int16_t>(be16toh(raw_count));
        p += 2;
        // A count of -1 is the format's end marker. The loop goes on so that any byte after it is
        // reported as an error.
        if (count == -1) {
            ended_ = true;
            continue;
        }
        // Keeps the loop below from writing past the fixed array.
        if (count < 0 || count > kMaxFields)
            throw Error("COPY data: bad field count");
        for (int f = 0; f < count; ++f) {
            need(4);
            const std::int32_t len = read_be_int32(p);
            p += 4;
            // A length of -1 stands for NULL and carries no bytes; 0 is an empty value.
            if (len < -1)
                throw Error("COPY data: bad field length");
            if (len > 0)
                need(static_cast<std::size_t>(len));
            fields[static_cast<std::size_t>(f)] = Field{p, len};
            if (len > 0)
                p += len;
        }
        // The fields point into the caller's chunk and are good only during this call; a callback
        // must copy what it wants to keep.
        on_row_(fields.data(), count);
    }
}

// Accepts integers of 2, 4 or 8 bytes, so the column's type may vary. NULL has size -1 and ends in
// the bad field error.
std::int32_t copy_field_int32(const BinaryCopyReader::Field &f, const char *what) {
    std::int64_t v;
    if (f.size == 8) {
        v = read_be_int64(f.data);
    } else if (f.size == 4) {
        v = read_be_int32(f.data);
    } else if (f.size == 2) {
        std::uint16_t u;
        std::memcpy(&u, f.data, 2);
        v = static_cast<std::int16_t>(be16toh(u));
    } else {
        throw Error(std::string("COPY data: bad ") + what + " field");
    }
    // Only an 8-byte field can fail here; throwing avoids a silently truncated id.
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw Error(std::string("COPY data: ") + what + " out of 32-bit range: " + std::to_string(v));
    return static_cast<std::int32_t>(v);
}

// ---------------------------------------------------------------- functions

namespace {

// Rethrows `e`; a lock wait that ran out says what stayed locked.
[[noreturn]] void throw_lock_timeout_clearly(const Error &e, const char *what) {
    if (e.sqlstate() != kLockNotAvailable)
        throw e;
    // The server's first line only: the rest quotes our SQL back at the user.
    const std::string server = e.what();
    // Passes the SQLSTATE on, so callers can still recognise a lock timeout behind the new text.
    // The seconds are whole: a timeout of 2500 ms would read as 2 s.
    throw Error(std::string(what) + " is locked by another session; gave up after " +
                    std::to_string(kCatalogueLockTimeout.count() / 1000) + " s (" +
                    server.substr(0, server.find('\n')) + ")",
                e.sqlstate());
}

} // namespace

std::vector<std::string> fetch_available_tsdbs(const ConnSettings &settings) {
    // Listing needs some database to connect to: the maintenance database
    // first, then the configured one.
    ConnSettings s = settings;
    s.autocommit = true;
    std::string why;
    const std::string configured = s.dbname;
    s.dbname = "postgres";
    ConnPtr c = get_conn(s, &why);
    // Only a missing maintenance database is worth a second try: a silent or
    // refusing server would just cost another timeout.
    if (!c && configured != "postgres" && why.find("does not exist") != std::string::npos) {
        // A second try that fails replaces the reason, so the error below speaks of the database
        // the user configured.
        s.dbname = configured;
        std::string why2;
        c = get_conn(s, &why2);
        if (!c)
            why = why2;
    }
    if (!c)
        throw Error(why);
    Result r;
    try {
        // Bounds the wait for locks, so a session that holds the catalogue cannot block the
        // listing for good.
        c->begin(kCatalogueLockTimeout);
        // Collation "C" sorts by bytes, so the order does not depend on the locale of the database
        // connected to.
        r = c->exec("SELECT datname FROM pg_catalog.pg_database "
                    "WHERE datname LIKE 'tsdb%' AND datallowconn AND NOT datistemplate "
                    "ORDER BY datname COLLATE \"C\"");
    } catch (const Error &e) {
        c->close();
        throw_lock_timeout_clearly(e, "the list of databases");
    }
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(r.rows()));
    for (int i = 0; i < r.rows(); ++i)
        names.push_back(r.text(i, 0));
    c->close();
    return names;
}

std::string TagInfo::desc() const {
    // Uses find because operator[] would insert a missing key and is not allowed in a const
    // method.
    auto it = description.find("desc");
    return it == description.end() ? std::string() : it->second;
}

std::vector<TagInfo> get_all_tags(const ConnPtr &conn, bool include_deleted) {
    if (!conn)
        throw Error("connection already closed");
    // The description is a jsonb object; its entries come back as key/value text.
    static const std::string sql = "SELECT t.tag_id, t.tag_name, d.key, d.value "
                                   "FROM public.tag_info t "
                                   "LEFT JOIN LATERAL jsonb_each_text(CASE WHEN jsonb_typeof(t.description) = 'object' "
                                   "THEN t.description END) d ON true "
                                   "WHERE $1::boolean OR NOT coalesce(t.is_deleted, false) "
                                   "ORDER BY t.tag_id, d.key";
    std::vector<TagInfo> tags;
    try {
        conn->begin(kCatalogueLockTimeout);
        Result r = conn->exec(sql, {include_deleted ? "true" : "false"});
        // A tag comes back once per description entry, and ORDER BY tag_id keeps those rows
        // together. Rows (7, desc), (7, unit), (9, NULL) give two tags, the second with an empty
        // description. Without that order one tag would appear several times.
        for (int i = 0; i < r.rows(); ++i) {
            const std::string id_text = r.text(i, 0);
            int id = 0;
            if (std::from_chars(id_text.data(), id_text.data() + id_text.size(), id).ec != std::errc())
                throw Error("tag_info: bad tag_id " + id_text);
            if (tags.empty() || tags.back().tag_id != id) {
                TagInfo t;
                t.tag_id = id;
                t.tag_name = r.text(i, 1);
                tags.push_back(std::move(t));
            }
            // The key is NULL when the left join found no entries, either because the object is
            // empty or because the description is not an object.
            if (!r.is_null(i, 2))
                tags.back().description[r.text(i, 2)] = r.text(i, 3);
        }
        conn->rollback(); // ends the read's own transaction
    } catch (const Error &e) {
        // A rollback on a broken connection may throw as well; that is swallowed so the first
        // error is the one reported.
        try {
            conn->rollback();
        } catch (...) {
        }
        throw_lock_timeout_clearly(e, "the tag catalogue");
    } catch (...) {
        try {
            conn->rollback();
        } catch (...) {
        }
        throw;
    }
    return tags;
}

// Rounds both ends down to a grid of `step` seconds shifted by `offset`. With step 60 and offset
// 10, second 125 becomes floor(115 / 60) * 60 + 10 = 70, and second 5 becomes -50. The end is not
// rounded up: it names the bucket that holds it.
std::pair<std::int64_t, std::int64_t> align_time_range(const AwareTime &start, const AwareTime &end, int step,
                                                       int offset) {
    if (step <= 0)
        throw Error("align_time_range: step must be positive");
    auto fl = [&](const AwareTime &t) { return floor_div(t.floor_seconds() - offset, step) * step + offset; };
    return {fl(start), fl(end)};
}

// This list and the next decide which names may enter the SQL text, so a new table or column must
// be added here before it can be read. A new table also needs its step in aggregate_step_seconds.
const std::vector<std::string> &aggregate_tables() {
    static const std::vector<std::string> t{"tsdata_minutely", "tsdata_hourly", "tsdata_daily"};
    return t;
}

const std::vector<std::string> &aggregate_value_columns() {
    static const std::vector<std::string> c{"first_value", "avg_value", "max_value", "min_value"};
    return c;
}

std::string aggregate_table_base_name(const std::string &table) {
    static const std::string prefix = "public.";
    std::string bare = table;
    // Removes the prefix wherever it occurs and searches again from the start, so a doubled prefix
    // goes too. Each pass shortens the string, so the loop ends.
    for (auto pos = bare.find(prefix); pos != std::string::npos; pos = bare.find(prefix))
        bare.erase(pos, prefix.size());
    return bare;
}

int aggregate_step_seconds(const std::string &table) {
    const std::string bare = aggregate_table_base_name(table);
    if (bare == "tsdata_daily")
        return 86400;
    if (bare == "tsdata_hourly")
        return 3600;
    // Any other name counts as a minute table, so this is no test of a name;
    // read_aggregated_tsdata checks the name first.
    return 60;
}

void read_aggregated_tsdata(const ConnPtr &conn, const std::string &table, const std::string &value_column,
                            const std::vector<int> &tag_ids, const AwareTime &start, const AwareTime &end,
                            const std::function<void(const AggRow &)> &on_row) {
    const std::string bare = aggregate_table_base_name(table);
    const auto &tables = aggregate_tables();
    const auto &cols = aggregate_value_columns();
    // Only the fixed names ever reach the SQL text.
    if (std::find(tables.begin(), tables.end(), bare) == tables.end())
        throw Error("unknown aggregate table: " + table);
    if (std::find(cols.begin(), cols.end(), value_column) == cols.end())
        throw Error("unknown aggregate value column: " + value_column);
    if (!conn)
        throw Error("connection already closed");

    // The bucket that holds `start` begins before it when start is off the
    // grid; it still covers the range, so the read starts at its beginning.
    const std::int64_t step = aggregate_step_seconds(bare);
    // A start of 12:34:56 UTC on the hourly table becomes 12:00:00. Buckets are counted from 1970
    // in UTC; the offset changes only how the literal is written.
    const AwareTime first_bucket{floor_div(start.floor_seconds(), step) * step * 1000000, start.utc_offset_sec};

    // Streamed as binary COPY, which costs the client a fraction of a stored
    // result. COPY takes no parameters: the names come from the fixed lists
    // above and every literal is formatted from integers.
    const std::string sql = "COPY (SELECT time_stamp, tag_id, " + value_column + "::float8 FROM public." + bare +
                            " WHERE tag_id = ANY('" + int_array_literal(tag_ids) +
                            "'::int4[]) AND time_stamp BETWEEN '" + first_bucket.iso() + "'::timestamptz AND '" +
                            end.iso() + "'::timestamptz ORDER BY tag_id, time_stamp) TO STDOUT (FORMAT binary)";
    // Rows reach on_row while the stream is still running, so a read that fails midway has already
    // delivered some of them.
    try {
        // The query casts the value to float8, so it is 8 bytes whatever the column's type; the
        // layout check relies on that.
        BinaryCopyReader reader([&](const BinaryCopyReader::Field *f, int count) {
            if (count != 3 || f[0].size != 8 || (f[2].size != 8 && f[2].size != -1))
                throw Error("aggregate read: unexpected row layout");
            AggRow row;
            // Binary timestamps count microseconds from 2000-01-01. The fraction of a second is
            // dropped and the constant moves the result to the Unix epoch.
            row.ts = floor_div(read_be_int64(f[0].data), 1000000) + kPgEpochOffsetSec;
            row.tag_id = copy_field_int32(f[1], "tag_id");
            // NULL arrives as NaN, which callers must test with isnan since it compares unequal to
            // everything.
            row.value = f[2].size == -1 ? std::numeric_limits<double>::quiet_NaN() : read_be_float8(f[2].data);
            on_row(row);
        });
        conn->copy_out(sql, [&](const char *data, std::size_t size) { reader.feed(data, size); });
        // Without autocommit the read has opened a transaction, which would otherwise stay open
        // and hold its locks.
        if (!conn->autocommit())
            conn->rollback();
    } catch (...) {
        try {
            conn->rollback();
        } catch (...) {
        }
        throw;
    }
}

std::vector<AggRow> fetch_aggregated_tsdata_raw(const ConnPtr &conn, const std::string &table,
                                                const std::string &value_column, const std::vector<int> &tag_ids,
                                                const AwareTime &start, const AwareTime &end) {
    // One row per tag and bucket is the usual count: reserved, capped, once
    // the first row shows that the names were sound and there are rows.
    const std::int64_t buckets = (end.floor_seconds() - start.floor_seconds()) / aggregate_step_seconds(table) + 1;
    // One day of hourly buckets for 4 tags gives (86400 / 3600 + 1) * 4 = 100. The lower limit
    // also catches an end before the start or an empty tag list; the upper one is 8388608 rows.
    // More rows still fit, since the vector grows.
    const auto expected = static_cast<std::size_t>(std::clamp<std::int64_t>(
        buckets * static_cast<std::int64_t>(tag_ids.size()), std::int64_t{1}, std::int64_t{1} << 23));
    std::vector<AggRow> rows;
    read_aggregated_tsdata(conn, table, value_column, tag_ids, start, end, [&](const AggRow &row) {
        if (rows.empty())
            rows.reserve(expected);
        rows.push_back(row);
    });
    return rows;
}

// {1, 43} becomes "{1,43}". An empty list becomes "{}", which matches no tag, so the read returns
// no rows.
std::string int_array_literal(const std::vector<int> &ids) {
    std::string s = "{";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i)
            s += ',';
        s += std::to_string(ids[i]);
    }
    s += '}';
    return s;
}

std::int64_t read_be_int64(const char *p) {
    std::uint64_t v;
    // The bytes may lie at any address, so they are copied rather than read through a cast
    // pointer, which could be misaligned.
    std::memcpy(&v, p, sizeof v);
    return static_cast<std::int64_t>(be64toh(v));
}

std::int32_t read_be_int32(const char *p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<std::int32_t>(be32toh(v));
}

double read_be_float8(const char *p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    // The bytes are swapped while still an integer: a double with its bytes in the wrong order
    // might be a NaN whose bits change when it is copied.
    v = be64toh(v);
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}

} // namespace histlink
