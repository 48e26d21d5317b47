// Pixel counts on a grabbed widget picture, for tests that check what is on screen.
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <cstdlib>

// The image pixels that a rectangle in widget (logical) pixels covers: a
// picture grabbed at a device pixel ratio of 2 has four pixels for each.
inline QRect device_rect(const QImage &image, const QRect &area) {
    const double ratio = image.devicePixelRatio();
    if (ratio == 1.0)
        return area.intersected(image.rect());
    return QRect(QPoint(int(area.left() * ratio), int(area.top() * ratio)),
                 QPoint(int((area.right() + 1) * ratio) - 1, int((area.bottom() + 1) * ratio) - 1))
        .intersected(image.rect());
}

// Image pixels of `area` (in widget pixels) within `tolerance` of `colour` in each of red, green and blue.
inline int pixels_near(const QImage &image, const QRect &area, const QColor &colour, int tolerance = 8) {
    int n = 0;
    const QRect r = device_rect(image, area);
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QRgb p = image.pixel(x, y);
            if (std::abs(qRed(p) - colour.red()) <= tolerance && std::abs(qGreen(p) - colour.green()) <= tolerance &&
                std::abs(qBlue(p) - colour.blue()) <= tolerance)
                ++n;
        }
    return n;
}

// Share of `area` that is near `colour`, 0..1.
inline double share_near(const QImage &image, const QRect &area, const QColor &colour, int tolerance = 8) {
    const QRect r = device_rect(image, area);
    return r.isEmpty() ? 0.0 : double(pixels_near(image, area, colour, tolerance)) / (r.width() * r.height());
}

// Share of `area` drawn in the hue of `colour` (styles shade a filled button,
// so its exact colour is rarely on screen): for a colourful `colour` the hue
// within 12 degrees and clearly saturated, for a grey one an unsaturated mid tone.
inline double share_of_hue(const QImage &image, const QRect &area, const QColor &colour) {
    const QRect r = device_rect(image, area);
    if (r.isEmpty())
        return 0.0;
    const bool grey = colour.hsvSaturation() < 30;
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) {
            const QColor p(image.pixel(x, y));
            if (grey) {
                n += p.hsvSaturation() < 30 && p.value() > 60 && p.value() < 230;
                continue;
            }
            const int d = std::abs(p.hsvHue() - colour.hsvHue());
            n += p.hsvSaturation() > 60 && std::min(d, 360 - d) <= 12;
        }
    return double(n) / (r.width() * r.height());
}

// Pixels of `area` darker than `lightness` (0..255): text, marks, lines.
inline int dark_pixels(const QImage &image, const QRect &area, int lightness = 110) {
    int n = 0;
    const QRect r = device_rect(image, area);
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (QColor(image.pixel(x, y)).lightness() < lightness)
                ++n;
    return n;
}
