// A date and time as a user types it, once as meant and once with each of its
// parts slipped in turn: a digit doubled, a leading zero, one digit too many.
// Every slip is one that reading a part between separators undoes (its number
// when that fits the part, else its longest leading digits that fit).
#pragma once

#include <QString>
#include <QVector>

struct TypedSlip {
    QString name; // "as meant", "part 2: a leading zero", ...
    QString keys;
};

inline QVector<TypedSlip> typed_slips(const QString &meant) {
    QVector<QString> groups{QString()};
    QVector<QString> separators;
    for (const QChar c : meant) {
        if (c.isDigit()) {
            if (groups.size() == separators.size())
                groups << QString();
            groups.last() += c;
        } else {
            separators << QString(c);
        }
    }
    const auto join = [&](int slipped, const QString &group) {
        QString keys;
        for (int i = 0; i < groups.size(); ++i)
            keys += (i == slipped ? group : groups[i]) + (i < separators.size() ? separators[i] : QString());
        return keys;
    };
    QVector<TypedSlip> slips{{QStringLiteral("as meant"), meant}};
    for (int i = 0; i < groups.size(); ++i) {
        const QString &g = groups[i];
        const QString part = QStringLiteral("part %1: ").arg(i);
        const bool leading_zero = g.startsWith(QLatin1Char('0'));
        // 04 doubled at its end would read as 44 where 44 fits (the minutes),
        // so a part that begins with a zero doubles that zero.
        slips.append(
            {part + QStringLiteral("a digit doubled"), join(i, leading_zero ? g.left(1) + g : g + g.right(1))});
        slips.append({part + QStringLiteral("a leading zero"), join(i, QLatin1Char('0') + g)});
        // After a leading zero a third digit makes the number (05 then 7 reads 57).
        if (!leading_zero)
            slips.append({part + QStringLiteral("one digit too many"), join(i, g + QLatin1Char('7'))});
    }
    return slips;
}
