// Font scaling by the primary screen's logical DPI. Each ctest entry runs this
// on a screen set up by its environment (tests/CMakeLists.txt) and names the
// DPI it asked for in SELVANE_EXPECT_DPI, "none" for a platform without screens.
#include "shellFrame.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QScreen>

#include <cstdlib>
#include <map>

namespace {

QApplication &app() {
    static int argc = 1;
    static char name[] = "test_shellFrame_dpi";
    static char *argv[] = {name, nullptr};
    static QApplication *instance = new QApplication(argc, argv);
    return *instance;
}

std::string expected_dpi() {
    const char *env = std::getenv("SELVANE_EXPECT_DPI");
    return env ? env : "";
}

} // namespace

TEST(FontForDpi, PointSizeScaledByTheScreenDpiWithoutRounding) {
    QApplication &a = app();
    QScreen *screen = QGuiApplication::primaryScreen();
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));
    adjust_font_for_dpi(a);
    const double size = QApplication::font().pointSizeF();

    if (expected_dpi() == "none") {
        ASSERT_EQ(screen, nullptr) << "the platform has a screen after all";
        EXPECT_EQ(size, 9.0); // nothing to measure: the font stays
        return;
    }
    ASSERT_NE(screen, nullptr);
    ASSERT_EQ(std::to_string(qRound(screen->logicalDotsPerInch())), expected_dpi()) << "screen set-up not applied";
    const std::map<std::string, double> scaled_9pt{{"96", 9.0}, {"144", 13.5}};
    ASSERT_EQ(scaled_9pt.count(expected_dpi()), 1u) << "no expectation for " << expected_dpi();
    EXPECT_EQ(size, scaled_9pt.at(expected_dpi()));
}

TEST(FontForDpi, PixelSizedFontKeepsItsSize) {
    QApplication &a = app();
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(15);
    QApplication::setFont(font);
    adjust_font_for_dpi(a); // its point size is -1: no size greater than zero comes of it
    EXPECT_EQ(QApplication::font().pixelSize(), 15);
    EXPECT_EQ(QApplication::font().pointSize(), -1);
}
