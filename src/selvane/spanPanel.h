// The time navigation bar: play/pause, the time slider and the period selector.
// It turns the user's choices and the graph's zoom requests into the shared time
// settings and into three signals that tell the display feed what to do.
#pragma once

#include "epochRuler.h"

#include <QIcon>
#include <QString>
#include <QStringList>
#include <QWidget>
#include <QtGlobal>

#include <utility>
#include <vector>

class QComboBox;
class QPushButton;

// Window-length chooser: a list of 18 periods, five quick buttons and a custom
// range dialog. Each choice is announced once with the refresh period it needs.
class PeriodSelector : public QWidget {
    Q_OBJECT

public:
    PeriodSelector();
    explicit PeriodSelector(EpochClock clock);

    // Select and announce the period of exactly that length; other lengths do nothing.
    void set_duration(int duration_seconds);
    // +1 one period shorter, -1 one longer; nothing at the ends or for other directions.
    void cursor_zoom_in(int direction = 1);
    // Live refresh period in seconds for a window length.
    static int get_fresh_rate(qint64 duration_seconds);

    // label -> seconds, in list and zoom order
    std::vector<std::pair<QString, int>> duration_map;
    QPushButton *custom_range_btn = nullptr;
    QComboBox *combo = nullptr;
    QStringList common_keys;
    std::vector<QPushButton *> common_buttons;

Q_SIGNALS:
    void duration_changed_signal(int duration_seconds, int fresh_rate);
    // Start and end of an accepted custom range, epoch seconds, start < end.
    void custom_range_signal(qint64 start_ts, qint64 end_ts);

public Q_SLOTS:
    void open_custom_range_dialog();
    void combo_changed(const QString &text);
    void buttonClicked();

private:
    void initUI();
    void announce(const QString &label);
    int seconds_of(const QString &label) const;

    EpochClock clock_;
};

// Live/history controller of the display. Only it writes `running_mode`,
// `duration_sec` and `fresh_rate`; it writes the shared time settings completely
// before each signal, and every receiver runs synchronously inside the emission.
class SpanPanel : public QWidget {
    Q_OBJECT

public:
    SpanPanel();
    explicit SpanPanel(EpochClock clock);

    QIcon play_icon;  // shown while live
    QIcon pause_icon; // shown while a history window is shown
    QPushButton *play_button = nullptr;
    bool is_playing = true;
    EpochRuler *slider = nullptr;
    PeriodSelector *periodSelector = nullptr;

Q_SIGNALS:
    void time_ctrl_change_signal();  // start or restart live with the settings in TimeInfo
    void set_history_mode_signal();  // pause: the window stays where it is
    void read_history_data_signal(); // read the history window once

public Q_SLOTS:
    void cursor_zoom_in(int direction, qint64 cursor_time);
    void on_slider_value_changed(qint64 endtime);
    void on_play_button_clicked();
    void on_custom_range(qint64 start_ts, qint64 end_ts);
    void duration_changed(int duration_seconds, int fresh_rate);

private:
    void initUI(EpochClock clock);
    void show_history();
    void show_live();

    // Set by duration_changed, so a cursor zoom knows whether the selector announced.
    bool period_announced_ = false;
    EpochClock clock_;
};

int spanPanel_main(int argc, char **argv);
