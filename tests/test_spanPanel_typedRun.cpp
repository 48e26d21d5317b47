// Reading a run of typed keys into a date and time, without widgets: the
// format "yyyy-MM-dd HH:mm:ss" and the range QDateTimeEdit takes by default.
#include "spanPanel_dateTimeEdit.h"
#include "testdb.h"
#include "typed_slips.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

const QString kFormat = QStringLiteral("yyyy-MM-dd HH:mm:ss");

void set_zone(const char *tz) {
    setenv("TZ", tz, 1);
    tzset();
}

// Each test begins in universal time and leaves it so.
struct TypedRunTest : ::testing::Test {
    void SetUp() override { set_zone("UTC"); }
    void TearDown() override { set_zone("UTC"); }
};

TypedLayout layout() {
    return typed_layout(kFormat, QDateTime(QDate(1752, 9, 14), QTime(0, 0)),
                        QDateTime(QDate(9999, 12, 31), QTime(23, 59, 59, 999)));
}

QDateTime at(const char *text) {
    const QDateTime dt = QDateTime::fromString(QString::fromLatin1(text), kFormat);
    return QDateTime(dt.date(), dt.time(), Qt::LocalTime);
}

RunReading read(const QString &keys, int part, const QDateTime &before) {
    return read_typed_run(TypedRun{keys, part, before}, layout());
}

std::string text(const QDateTime &dt) {
    return dt.toString(kFormat).toStdString();
}

enum Part { Year, Month, Day, Hour, Minute, Second };
const char *const kPartNames[] = {"year", "month", "day", "hour", "minute", "second"};

} // namespace

TEST_F(TypedRunTest, LayoutOfNumericFormats) {
    const TypedLayout l = layout();
    ASSERT_EQ(l.parts.size(), 6);
    EXPECT_EQ(l.separators, (QStringList{"-", "-", " ", ":", ":"}));
    EXPECT_EQ(l.parts[Year].width, 4);
    EXPECT_EQ(l.parts[Second].width, 2);
    EXPECT_EQ(typed_layout(QStringLiteral("HH:mm"), {}, {}).parts.size(), 2);
    // Without a range, any year of four digits.
    EXPECT_EQ(read_typed_run({QStringLiteral("1234-5"), Year, at("2025-03-09 13:39:52")}, typed_layout(kFormat, {}, {}))
                  .value,
              at("1234-05-09 13:39:52"));
    // Parts it cannot read as digits, or that nothing separates, give no layout.
    for (const char *format :
         {"yyyy-MMM-dd", "yy-MM-dd", "hh:mm AP", "HH:mm:ss.zzz", "yyyyMMdd", "'at' HH:mm", "HH:mm:ss:HH", "HH:mm h"})
        EXPECT_FALSE(typed_layout(QString::fromLatin1(format), {}, {}).isValid()) << format;
}

// Run, the part where it began, what the field held: what it reads as, and
// the part the next key goes on in (`started`: the run has typed into it).
TEST_F(TypedRunTest, ReadsARunBySeparatorsOrAsDigitsAlone) {
    const struct {
        const char *name, *keys;
        int part;
        const char *before, *value;
        int next;
        bool started;
    } cases[] = {
        // Between separators a part is one part, whatever its length.
        {"month's 2 twice, from the year", "2026-122-18 04:20:00", Year, "2025-06-15 10:30:45", "2026-12-18 04:20:00",
         Second, true},
        {"month's 2 twice, from the day", "2026-122-18 04:20:00", Day, "2025-06-15 10:30:45", "2026-12-18 04:20:00",
         Second, true},
        {"month's 2 twice, from the hour", "2026-122-18 04:20:00", Hour, "2025-06-15 10:30:45", "2026-12-18 04:20:00",
         Second, true},
        {"month's 1 twice", "2026-112-18 04:20:00", Year, "2025-06-15 10:30:45", "2026-11-18 04:20:00", Second, true},
        {"hour's 4 twice", "2026-12-18 044:20:00", Year, "2025-06-15 10:30:45", "2026-12-18 04:20:00", Second, true},
        {"year's 6 twice, from the hour", "20266-12-18 04:20:00", Hour, "2025-06-15 10:30:45", "2026-12-18 04:20:00",
         Second, true},
        {"a leading zero", "2026-012-18", Year, "2025-06-15 10:30:45", "2026-12-18 10:30:45", Day, true},
        {"a leading zero before a number that fits", "13:057", Minute, "2025-06-15 10:30:45", "2025-06-15 10:13:57",
         Second, true},
        {"the last part one too many", "2026-12-18 04:20:000", Hour, "2025-06-15 10:30:45", "2026-12-18 04:20:00",
         Second, true},
        {"doubled separators stand for one", "2026--12", Year, "2025-06-15 10:30:45", "2026-12-15 10:30:45", Month,
         true},
        {"characters that are no separators are left out", "2026x-1y2", Year, "2025-06-15 10:30:45",
         "2026-12-15 10:30:45", Month, true},
        {"a part nothing fits keeps its value", "2026-13-40", Year, "2025-06-15 10:30:45", "2026-01-04 10:30:45", Day,
         true},
        {"an empty part keeps its value", "-18", Month, "2025-06-15 10:30:45", "2025-06-18 10:30:45", Day, true},
        {"the time alone from the hour", "04:20:00", Hour, "2025-06-15 10:30:45", "2025-06-15 04:20:00", Second, true},
        {"the date alone from the minutes", "2026-12-18", Minute, "2025-06-15 10:30:45", "2026-12-18 10:30:45", Day,
         true},
        {"a separator moves on to the next part", "2026-", Year, "2025-06-15 10:30:45", "2026-06-15 10:30:45", Month,
         false},
        {"the 31st into a shorter month", "2026-02", Year, "2025-01-31 10:30:45", "2026-02-28 10:30:45", Month, true},
        {"the 29th of February in a leap year", "2024-02-29", Year, "2025-01-31 10:30:45", "2024-02-29 10:30:45", Day,
         true},
        {"the 29th of February in another year", "2025-02-29", Year, "2025-01-31 10:30:45", "2025-02-02 10:30:45", Day,
         true},
        {"before the range, its first moment", "1752-01-01", Year, "2025-06-15 10:30:45", "1752-09-14 00:00:00", Day,
         true},
        // Separators that fit neither where the run began nor from the year
        // are refused; the digits go on as digits alone.
        {"month and day from the hour", "12-18", Hour, "2025-03-09 13:39:52", "2025-03-09 12:18:52", Second, false},
        {"a separator the day refuses", "1-2", Day, "2025-03-09 13:39:52", "2025-03-12 13:39:52", Hour, false},
        {"a date and time without the date's separators", "20261218 04:20:00", Year, "2025-06-15 10:30:45",
         "2026-12-18 04:20:00", Second, true},
        {"a separator after the last part", "2026-12-18 04:20:00:", Year, "2025-06-15 10:30:45", "2026-12-18 04:20:00",
         Second, true},
        // Digits alone: a full part moves on.
        {"the whole date and time from the year", "20261218042000", Year, "2025-06-15 10:30:45", "2026-12-18 04:20:00",
         Second, true},
        {"one digit too many after the time", "2359590", Hour, "2025-03-09 13:39:52", "2025-03-09 23:59:59", Second,
         true},
        {"one digit too many after a time with zeros", "0420000", Hour, "2025-03-09 13:39:52", "2025-03-09 04:20:00",
         Second, true},
        {"hour and minutes", "2026", Hour, "2025-03-09 13:39:52", "2025-03-09 20:26:52", Second, false},
        {"an hour begun", "2", Hour, "2025-03-09 13:39:52", "2025-03-09 02:39:52", Hour, true},
        {"an hour that no digit can follow", "3", Hour, "2025-03-09 13:39:52", "2025-03-09 03:39:52", Minute, false},
        {"a year begun keeps the year", "202", Year, "2025-03-09 13:39:52", "2025-03-09 13:39:52", Year, true},
        {"a year nothing can begin", "0", Year, "2025-03-09 13:39:52", "2025-03-09 13:39:52", Year, false},
        {"a month refuses a second digit", "15", Month, "2025-03-09 13:39:52", "2025-01-09 13:39:52", Month, true},
        {"a day into February", "3", Day, "2025-02-09 13:39:52", "2025-02-03 13:39:52", Hour, false},
        {"a part left half typed goes on", "58", Second, "2025-03-09 23:59:05", "2025-03-09 23:59:58", Second, true},
        {"nothing typed", "", Minute, "2025-03-09 13:39:52", "2025-03-09 13:39:52", Minute, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const RunReading r = read(QString::fromLatin1(c.keys), c.part, at(c.before));
        EXPECT_EQ(text(r.value), c.value);
        EXPECT_EQ(r.part, c.next);
        EXPECT_EQ(r.started, c.started);
    }
    // The field holds what it shows, without the milliseconds it held before.
    EXPECT_EQ(read(QStringLiteral("4"), Hour, at("2025-03-09 13:39:52").addMSecs(500)).value,
              at("2025-03-09 04:39:52"));
}

// Full dates and times typed from every part, each with one part slipped in
// turn, the time alone from the hour and the date alone from every part:
// every part is what was meant, and the parts not typed keep their value.
TEST_F(TypedRunTest, ASlipInOnePartNeverReachesAnother) {
    const QDateTime before = at("2025-06-15 10:30:45");
    const char *const meant[] = {"2026-12-18 04:20:00", "2031-01-09 23:05:59", "1999-10-31 12:00:07",
                                 "2024-02-29 00:59:10", "9999-12-31 23:59:59", "1752-09-14 00:00:00"};
    for (const char *m : meant) {
        const QDateTime want = at(m);
        const QString full = QString::fromLatin1(m);
        const struct {
            QString keys;
            int first, last;  // the parts the run begins in
            QDateTime expect; // what the run reads as
            int next;         // the part the run ends in
        } shapes[] = {
            {full, Year, Second, want, Second},
            {full.left(10), Year, Second, QDateTime(want.date(), before.time()), Day},
            {full.mid(11), Hour, Hour, QDateTime(before.date(), want.time()), Second},
            {full.mid(14), Minute, Minute,
             QDateTime(before.date(), QTime(before.time().hour(), want.time().minute(), want.time().second())), Second},
        };
        for (const auto &shape : shapes)
            for (int part = shape.first; part <= shape.last; ++part)
                for (const TypedSlip &slip : typed_slips(shape.keys)) {
                    SCOPED_TRACE(slip.keys.toStdString() + " from the " + kPartNames[part] + ", " +
                                 slip.name.toStdString());
                    const RunReading r = read(slip.keys, part, before);
                    EXPECT_EQ(text(r.value), text(shape.expect));
                    EXPECT_EQ(r.part, shape.next);
                    EXPECT_TRUE(r.started);
                    // Every run typed so far reads as a value the field takes.
                    for (int n = 0; n < slip.keys.size(); ++n)
                        EXPECT_TRUE(read(slip.keys.left(n), part, before).value.isValid());
                }
    }
}

// Digits alone move on as each part is full: the whole date and time from the
// year, the time from the hour.
TEST_F(TypedRunTest, DigitsAloneFillPartAfterPart) {
    const QDateTime before = at("2025-06-15 10:30:45");
    for (const char *m : {"2026-12-18 04:20:00", "2031-01-09 23:05:59", "1999-10-31 12:00:07"}) {
        const QDateTime want = at(m);
        QString digits = QString::fromLatin1(m);
        digits.remove(QRegularExpression(QStringLiteral("\\D")));
        EXPECT_EQ(text(read(digits, Year, before).value), m);
        EXPECT_EQ(text(read(digits.mid(8), Hour, before).value), text(QDateTime(before.date(), want.time())));
    }
}

// A local time that the clock change forward skips reads as PostgreSQL reads
// it, with the offset before the change. The hour that the change back repeats
// keeps Qt's reading of a local time: one of the two, which one depending on
// the C library's last conversion.
TEST_F(TypedRunTest, ClockChangesReadAsTheServerReadsThem) {
    set_zone("Europe/Berlin");
    const QDateTime before = at("2025-06-15 10:30:45");
    const struct {
        const char *keys, *shown;
        qint64 epoch, or_epoch;
    } cases[] = {
        {"2025-03-30 02:30:00", "2025-03-30 03:30:00", 1743298200, 1743298200},
        {"2025-03-30 02:00:00", "2025-03-30 03:00:00", 1743296400, 1743296400},
        {"2025-03-30 01:59:59", "2025-03-30 01:59:59", 1743296399, 1743296399},
        {"2025-03-30 03:00:00", "2025-03-30 03:00:00", 1743296400, 1743296400},
        {"2025-10-26 02:30:00", "2025-10-26 02:30:00", 1761438600, 1761442200},
        {"2025-10-26 03:00:00", "2025-10-26 03:00:00", 1761444000, 1761444000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.keys);
        const RunReading r = read(QString::fromLatin1(c.keys), Year, before);
        EXPECT_EQ(text(r.value), c.shown);
        const qint64 epoch = r.value.toSecsSinceEpoch();
        EXPECT_TRUE(epoch == c.epoch || epoch == c.or_epoch) << epoch;
    }
    // The hour typed by itself into that night.
    EXPECT_EQ(text(read(QStringLiteral("02"), Hour, at("2025-03-30 10:30:00")).value), "2025-03-30 03:30:00");
}

// The same local times read by the test server in zones whose changes differ:
// an hour, half an hour, a whole skipped day.
TEST_F(TypedRunTest, GapsReadAsTheServerReadsThem) {
    TestDb db;
    SELVANE_REQUIRE_DB(db);
    const histlink::ConnPtr conn = db.connect();
    const struct {
        const char *zone, *local;
    } cases[] = {
        {"Europe/Berlin", "2025-03-30 02:30:00"},    {"Europe/Berlin", "2025-03-30 02:00:00"},
        {"America/New_York", "2025-03-09 02:59:59"}, {"Australia/Lord_Howe", "2025-10-05 02:15:00"},
        {"Pacific/Apia", "2011-12-30 12:00:00"},     {"America/Sao_Paulo", "2018-11-04 00:30:00"},
        {"Europe/Berlin", "2025-10-26 01:30:00"},    {"Asia/Kolkata", "2025-03-30 02:30:00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.local);
        set_zone(c.zone);
        const histlink::Result r = conn->exec("SELECT extract(epoch FROM $1::timestamp AT TIME ZONE $2)::bigint",
                                              {std::string(c.local), std::string(c.zone)});
        const RunReading reading = read(QString::fromLatin1(c.local), Year, at("2000-01-01 00:00:00"));
        EXPECT_EQ(std::to_string(reading.value.toSecsSinceEpoch()), r.text(0, 0));
    }
}
