// The viewer tab as the main window holds it, shown offscreen with its graph
// about kGraphWidth x kGraphHeight pixels: the graph above the signal table,
// wired to each other and to the tab's own feed.
#pragma once

#include "shellFrame.h"
#include "signalGrid.h"
#include "trendCanvas.h"

#include <QApplication>
#include <QSplitter>

constexpr int kGraphWidth = 1300;
constexpr int kGraphHeight = 600;

// Runs offscreen unless a platform is named.
inline void use_offscreen_platform() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

// Build after the rows of table_data_global are set: the graph takes its pens from them.
struct BenchViewer {
    ViewerTabWidget tab;
    GraphWidget *graph = nullptr;
    BenchViewer() {
        tab.table_widget->update_table();
        tab.resize(kGraphWidth + 4, kGraphHeight + 520);
        tab.show();
        if (auto *splitter = tab.findChild<QSplitter *>())
            splitter->setSizes({kGraphHeight, 400});
        QApplication::processEvents();
        graph = tab.graph_widget;
    }
};
