// Pixel counts on a grabbed widget picture, for tests that check what is on screen.
#pragma once

#include <QColor>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <cstdlib>

// Pixels of `area` within `tolerance` of `colour` in each of red, green and blue.
inline int pixels_near(const QImage &image, const QRect &area, const QColor &colour, int tolerance = 8) {
    int n = 0;
    const QRect r = area.intersected(image.rect());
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
    const QRect r = area.intersected(image.rect());
    return r.isEmpty() ? 0.0 : double(pixels_near(image, r, colour, tolerance)) / (r.width() * r.height());
}

// Share of `area` drawn in the hue of `colour` (styles shade a filled button,
// so its exact colour is rarely on screen): for a colourful `colour` the hue
// within 12 degrees and clearly saturated, for a grey one an unsaturated mid tone.
inline double share_of_hue(const QImage &image, const QRect &area, const QColor &colour) {
    const QRect r = area.intersected(image.rect());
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
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (QColor(image.pixel(x, y)).lightness() < lightness)
                ++n;
    return n;
}
